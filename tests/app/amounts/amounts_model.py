"""What the README says a customer is shown for a label, a pack and an item's content.

Written from the README alone ("Amounts worked from a price", "Labels: weighed goods, GS1 codes
and Digital Links", "What a label adds", "The items' contents"), in exact decimals
(fractions.Fraction): it starts from what the reply shows (the first tier's price, a pack's
price) and from what the label carries, and works every derived amount as a customer would.
Check digits are GS1's: the mod-10 digit of GTINs and EAN/UPC codes and the price verifier
digit of 4- and 5-digit price fields.

Where the README leaves a point open, the choice this model makes is said where it is made
("Open point").
"""

from dataclasses import dataclass, field
from fractions import Fraction
import math
import urllib.parse

# ---------------------------------------------------------------------------------------------
# Settings and rounding


@dataclass(frozen=True)
class Setting:
    """[GENERAL] MONEDA_MINIMA and PUNTO_REDONDEO as written in Conf.ini, and setting 13."""

    coin: str
    point: str
    net: bool

    @property
    def name(self):
        return f"{self.coin}/{self.point} {'net' if self.net else 'taxed'}"


def round_to_coin(amount, coin, point):
    """Step 3 of the rule: the whole coins in the amount, cut toward zero, and one coin more
    when what is left reaches PUNTO_REDONDEO (for a PUNTO_REDONDEO of 0 or below, when it falls
    short of it). Exact: an exact half coin goes up."""
    whole = math.trunc(amount / coin)
    rest = amount - whole * coin
    if point > 0:
        more = rest >= point
    else:
        more = rest < point
    return (whole + 1 if more else whole) * coin


def round_to_cent(amount):
    """Net prices: to the cent, half a cent away from zero."""
    cents = amount * 100
    whole = math.floor(abs(cents) + Fraction(1, 2))
    return Fraction(whole if cents >= 0 else -whole, 100)


def two_decimals(amount):
    """Step 4: written with two decimals.

    Open point: the README does not say how an amount with more than two decimals is written
    (a coin of 0.005 leaves amounts such as 5.005). This model writes it as a customer would,
    half a cent away from zero."""
    cents = round_to_cent(amount) * 100
    sign = "-" if cents < 0 else ""
    cents = abs(int(cents))
    return f"{sign}{cents // 100}.{cents % 100:02d}"


def on_half(amount, setting):
    """Whether the amount lies exactly on the point where rounding goes up: half a cent with
    net prices, PUNTO_REDONDEO past a whole number of coins otherwise."""
    if setting.net:
        return (amount * 100) % 1 == Fraction(1, 2)
    coin, point = Fraction(setting.coin), Fraction(setting.point)
    return amount % coin == point


def derived(amount, setting):
    """An amount worked from a price as shown, rounded and written as the README says; None
    when it comes to 0.00, which is not shown."""
    if setting.net:
        rounded = round_to_cent(amount)
    else:
        rounded = round_to_coin(amount, Fraction(setting.coin), Fraction(setting.point))
    text = two_decimals(rounded)
    return None if text == "0.00" else text


def decimal_text(value, decimals):
    """value (exact) written with exactly `decimals` decimals, half away from zero."""
    scaled = value * 10**decimals
    whole = math.floor(abs(scaled) + Fraction(1, 2))
    text = str(whole).rjust(decimals + 1, "0")
    if decimals:
        text = text[:-decimals] + "." + text[-decimals:]
    return ("-" if scaled < 0 and whole else "") + text


# ---------------------------------------------------------------------------------------------
# Check digits


def gs1_check_digit(digits):
    """The mod-10 check digit of a GTIN, EAN or UPC body: weights 3 and 1 from the right."""
    total = sum(int(d) * (3 if i % 2 == 0 else 1) for i, d in enumerate(reversed(digits)))
    return (10 - total % 10) % 10


def with_check_digit(body):
    return body + str(gs1_check_digit(body))


def _weighted(digit, factor):
    """GS1's weighted products of a price verifier: 2-, 3, 5+ and 5-."""
    product = digit * abs(factor)
    if factor == 3:
        return product % 10
    tens = product // 10
    return (product + tens) % 10 if factor > 0 else (product - tens) % 10


_MINUS_FIVE = [_weighted(d, -5) for d in range(10)]


def price_check_digit(digits):
    """GS1's price verifier digit of a 4- or 5-digit price or weight field."""
    values = [int(d) for d in digits]
    if len(values) == 4:
        total = sum(_weighted(v, f) for v, f in zip(values, (-2, -2, 3, -5)))
        return total * 3 % 10
    if len(values) == 5:
        total = sum(_weighted(v, f) for v, f in zip(values, (5, -2, -5, 5, -2)))
        return _MINUS_FIVE.index((10 - total % 10) % 10)
    raise ValueError("a price verifier covers 4 or 5 digits")


# ---------------------------------------------------------------------------------------------
# What a code is: the item it names and what it carries


@dataclass
class Case:
    """A code a customer scans, and what the model knows of it.

    kind: the form that made it ("plain", "pack", "scale", "gs1", "link", "bad").
    text: the code as sent. key: the code of the store the form names (an item's code or an
    alternate's Clave), None when the form is no label (bad check digits). weight: kg as the
    label carries it; amount: the amount printed on it, with amount_decimals decimals."""

    kind: str
    text: str
    key: object = None
    weight: Fraction = None
    amount: Fraction = None
    note: str = ""
    amount_decimals: int = 2


class ScaleLayout:
    """A layout of [ETIQUETAS]: 13 characters, the prefix's 2 digits, I item digits, P amount
    or G weight digits (grams), an optional V (the price verifier of 4 or 5 P or G digits) and
    C, the code's check digit, last."""

    def __init__(self, prefix, layout):
        assert len(layout) == 13 and layout.startswith(prefix) and layout[-1] == "C"
        self.prefix = prefix
        self.layout = layout
        self.items = [i for i, c in enumerate(layout) if c == "I"]
        self.measure = [i for i, c in enumerate(layout) if c in "PG"]
        self.kind = layout[self.measure[0]]
        self.verifier = layout.find("V")
        assert self.verifier < 0 or len(self.measure) in (4, 5)

    def code(self, item, measure, *, bad=None, rng=None):
        """The 13 digits for item number `item` and measure `measure` (the P or G digits as a
        whole number); bad="check" or "verifier" makes that digit wrong (another of rng's)."""
        digits = list(self.layout)
        for pos, d in zip(self.items, str(item).rjust(len(self.items), "0")):
            digits[pos] = d
        measure_digits = str(measure).rjust(len(self.measure), "0")
        assert len(measure_digits) == len(self.measure)
        for pos, d in zip(self.measure, measure_digits):
            digits[pos] = d
        if self.verifier >= 0:
            verifier = price_check_digit(measure_digits)
            if bad == "verifier":
                verifier = (verifier + rng.randrange(1, 10)) % 10
            digits[self.verifier] = str(verifier)
        digits[-1] = "0"
        check = gs1_check_digit("".join(digits[:12]))
        if bad == "check":
            check = (check + rng.randrange(1, 10)) % 10
        digits[-1] = str(check)
        return "".join(digits)

    def key(self, code, clave):
        """The store's code for a label of this layout under CLAVE."""
        if clave == "articulo":
            return int("".join(code[i] for i in self.items))
        digits = list(code)
        for pos in self.measure + ([self.verifier] if self.verifier >= 0 else []):
            digits[pos] = "0"
        if clave == "codigo":
            return int(with_check_digit("".join(digits[:12])))
        return int("".join(digits[:12]) + "0")

    def carries(self, code, decimals):
        """(weight in kg, amount) as the label carries them: G digits are grams, P digits an
        amount with DECIMALES_IMPORTE decimals."""
        value = int("".join(code[i] for i in self.measure))
        if self.kind == "G":
            return Fraction(value, 1000), None
        return None, Fraction(value, 10**decimals)


SYMBOLOGY_IDENTIFIERS = ["]C1", "]e0", "]d2", "]Q3"]
GROUP_SEPARATOR = "\x1d"


def gtin14(code):
    """A store code (a whole number of 8, 12, 13 or 14 digits) as a GTIN-14."""
    return str(code).rjust(14, "0")


def element_string(rng, gtin, *, weight=None, amount=None):
    """A GS1 element string for `gtin` (14 digits), carrying weight=(n, digits) of AI 310n and
    amount=(n, digits) of AI 392n, with other AIs that the reading passes over (dates, a lot
    ended by the group separator), with or without parentheses and a symbology identifier.
    Returns (text, weight in kg, amount)."""
    parts = []  # (ai, value, variable length)
    for ai in rng.sample(["11", "13", "15", "17"], rng.randrange(3)):
        day = f"{rng.randrange(100):02d}{rng.randrange(1, 13):02d}{rng.randrange(1, 29):02d}"
        parts.append((ai, day, False))
    if rng.random() < 0.3:
        letters = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789"
        lot = "".join(rng.choice(letters) for _ in range(rng.randrange(1, 21)))
        parts.append(("10", lot, True))
    carried_weight = carried_amount = None
    if weight:
        n, digits = weight
        parts.append((f"310{n}", digits, False))
        carried_weight = Fraction(int(digits), 10**n)
    if amount:
        n, digits = amount
        parts.append((f"392{n}", digits, True))
        carried_amount = Fraction(int(digits), 10**n)
    rng.shuffle(parts)
    parens = rng.random() < 0.5
    text = rng.choice(SYMBOLOGY_IDENTIFIERS) if rng.random() < 0.5 else ""
    text += f"(01){gtin}" if parens else f"01{gtin}"
    for i, (ai, value, variable) in enumerate(parts):
        text += f"({ai}){value}" if parens else ai + value
        if variable and not parens and i + 1 < len(parts):
            text += GROUP_SEPARATOR
    return text, carried_weight, carried_amount


def digital_link(rng, gtin, *, weight=None, amount=None):
    """A GS1 Digital Link for `gtin` (padded or not: 8 to 14 digits) with weight=(n, digits)
    and amount=(n, digits) in its path or its query. Returns (text, weight, amount)."""
    scheme = rng.choice(["http", "https"])
    host = rng.choice(["id.gs1.org", "example.com", "tienda.example.mx:8443", "qr.example"])
    prefix = rng.choice(["", "", "/p", "/catalogo/x"])
    key = rng.choice(["01", "gtin"])
    shown = gtin.lstrip("0")
    lengths = [n for n in (8, 12, 13, 14) if n >= len(shown)]
    shown = gtin[14 - rng.choice(lengths):]
    path = f"{prefix}/{key}/{shown}"
    if rng.random() < 0.3:
        path += f"/10/LOT{rng.randrange(1000)}"
    query = []
    carried_weight = carried_amount = None
    for ai_value, name in ((weight, "310"), (amount, "392")):
        if not ai_value:
            continue
        n, digits = ai_value
        if rng.random() < 0.5:
            path += f"/{name}{n}/{digits}"
        else:
            query.append(f"{name}{n}={digits}")
        if name == "310":
            carried_weight = Fraction(int(digits), 10**n)
        else:
            carried_amount = Fraction(int(digits), 10**n)
    rng.shuffle(query)
    text = f"{scheme}://{host}{path}"
    if query:
        text += "?" + "&".join(query)
    return text, carried_weight, carried_amount


def wrong_check_digit(code, rng):
    """The code with another last digit."""
    return code[:-1] + str((int(code[-1]) + rng.randrange(1, 10)) % 10)


def query_value(text):
    """The code as the API's query carries it."""
    return urllib.parse.quote(text, safe="")


# ---------------------------------------------------------------------------------------------
# What the reply is expected to show


@dataclass
class Item:
    code: int
    description: str
    content: Fraction = None  # the net content, the decimal the store was given
    unit: str = None  # kg, g, l, ml, m, pza
    offer: bool = False  # an offer active now
    priced: bool = False  # every price 10 or more: no pack of it comes to 0.00


@dataclass
class Alternate:
    clave: str
    item: int
    mult: int


class Store:
    """The items and alternate codes of a store, and which one a code names."""

    def __init__(self):
        self.items = {}  # code -> Item
        self.alternates = {}  # Clave -> Alternate

    def _named(self, code):
        """(item, Mult) that the code names as it is, or None."""
        text = str(code)
        if text.isdigit() and int(text) in self.items:
            return self.items[int(text)], 1
        alternate = self.alternates.get(text)
        if alternate is not None:
            return self.items[alternate.item], alternate.mult
        return None

    def resolve(self, case):
        """(item, Mult, read as a label) for the code of `case`, or None when no item is found.

        A code is looked up as it is first; only when that finds nothing is it read as a label,
        and the item is the one its key names, as if the key had been scanned."""
        named = self._named(case.text)
        if named is not None:
            return named + (False,)
        if case.key is None:
            return None
        named = self._named(case.key)
        return None if named is None else named + (True,)


UNIT_OF_CONTENT = {"kg": ("kg", 1), "g": ("kg", 1000), "l": ("l", 1), "ml": ("l", 1000),
                   "m": ("m", 1), "pza": ("pza", 1)}


def content_in_unit(item):
    """(unidad, the content in it): grams and millilitres as kilograms and litres."""
    unit, per = UNIT_OF_CONTENT[item.unit]
    return unit, item.content / per


@dataclass
class Expected:
    found: bool
    figures: dict = field(default_factory=dict)  # name -> text, or None for "not shown"
    halves: list = field(default_factory=list)  # figures whose amount was exactly on the half
    inexact: list = field(default_factory=list)  # ... of which the content is no binary number


def _price(text):
    """A price as the reply writes it (two decimals, the C locale's point)."""
    assert text.count(".") == 1 and len(text.split(".")[1]) == 2, text
    return Fraction(text)


UNKNOWN = "(not known: the reply lacks the price it starts from)"

FIGURES = ["descripcion", "etiqueta.peso", "etiqueta.importe", "etiqueta.importe_regular",
           "precio_unidad", "paquete.cantidad", "paquete.precio_unidad"]


def expected(case, store, setting, reply):
    """The figures the README makes of `reply` (the API's JSON object) for `case`: a text, a
    Fraction for an amount printed on a label (compared by its value), None for a figure
    that is not shown.

    The prices are taken as shown: the first tier's (the terminal's field 8, campos[7]), its
    price without the offer (the precio_regular of that tier in niveles) and a pack's price
    (paquete.precio). Everything derived from them is worked here."""
    named = store.resolve(case)
    if named is None:
        return Expected(False)
    item, mult, label = named
    figures = {"descripcion": item.description}
    result = Expected(True, figures)

    def work(name, amount, content=None):
        if on_half(amount, setting):
            result.halves.append(name)
            if content is not None and Fraction(float(content)) != content:
                result.inexact.append(name)
        return derived(amount, setting)

    first = _price(reply["campos"][7])
    regular = None
    tiers = reply.get("niveles", [])
    first_tier = tiers[0] if tiers else {}
    if item.offer and first_tier.get("cantidad") == reply["campos"][2] \
            and first_tier.get("precio") == reply["campos"][7] and "precio_regular" in first_tier:
        # Open point: when the first tier's price after the offer is 0.00, niveles leaves that
        # tier out, and no price without the offer is shown to work importe_regular from.
        regular = _price(first_tier["precio_regular"])
    per_unit = None
    if item.content is not None:
        per_unit, content = content_in_unit(item)
    # A label that carries a weight or an amount is its own package, whatever code it names;
    # a GS1 form of a pack's code that carries neither is that pack's code.
    measured = label and (case.weight is not None or case.amount is not None)
    if mult > 1 and not measured:
        # A pack's code: one unit of the pack, and the content of the whole pack.
        pack = reply.get("paquete", {}).get("precio")
        if pack is None and not item.priced:
            # A pack whose price comes to 0.00 is a pack without a price: nothing is worked
            # from it, and no price per unit of content (the pack's would be 0.00).
            figures["paquete.cantidad"] = str(mult)
            figures["paquete.precio_unidad"] = None
            figures["precio_unidad"] = None
        elif pack is None:
            figures["paquete.cantidad"] = str(mult)
            figures["paquete.precio_unidad"] = UNKNOWN
            figures["precio_unidad"] = UNKNOWN if per_unit else None
        else:
            figures["paquete.cantidad"] = str(mult)
            pack = _price(pack)
            figures["paquete.precio_unidad"] = work("paquete.precio_unidad", pack / mult)
            if per_unit:
                figures["precio_unidad"] = _per(
                    work("precio_unidad", pack / (mult * content), item.content), per_unit)
    elif per_unit:
        figures["precio_unidad"] = _per(work("precio_unidad", first / content, item.content),
                                        per_unit)
    if label and case.amount:
        # A label that prints its amount shows that amount, whatever else it carries: as
        # printed, with two decimals at least. An amount of 0 is none.
        figures["etiqueta.importe"] = decimal_text(case.amount, max(2, case.amount_decimals))
        if case.weight is not None:
            figures["etiqueta.peso"] = decimal_text(case.weight, 3)
    elif label and case.weight is not None:
        # Open point: "kg with 3 decimals" of a weight that has more (AI 3104, 3105): this
        # model rounds half away from zero.
        figures["etiqueta.peso"] = decimal_text(case.weight, 3)
        figures["etiqueta.importe"] = work("etiqueta.importe", first * case.weight)
        if item.offer:
            figures["etiqueta.importe_regular"] = (
                UNKNOWN if regular is None
                else work("etiqueta.importe_regular", regular * case.weight))
    return result


def _per(price, unit):
    return None if price is None else f"{price} / {unit}"


def shown(reply):
    """The figures of FIGURES as the reply shows them (None: absent)."""
    label = reply.get("etiqueta") or {}
    pack = reply.get("paquete") or {}
    per_unit = reply.get("precio_unidad")
    return {
        "descripcion": reply.get("descripcion"),
        "etiqueta.peso": label.get("peso"),
        "etiqueta.importe": label.get("importe"),
        "etiqueta.importe_regular": label.get("importe_regular"),
        "precio_unidad": f"{per_unit['precio']} / {per_unit['unidad']}" if per_unit else None,
        "paquete.cantidad": pack.get("cantidad"),
        "paquete.precio_unidad": pack.get("precio_unidad"),
    }


def agrees(want, got):
    """Whether a figure shown agrees with the model's."""
    if isinstance(want, Fraction):
        try:
            return got is not None and Fraction(got) == want
        except ValueError:
            return False
    return want == got
