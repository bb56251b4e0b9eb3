#!/usr/bin/env python3
"""Every amount the price API derives, against the README's rules, on real servers.

Builds a store of random items (prices of 2 to 4 decimals, taxes, offers active now and not,
breaks, contents, packs) with lumbrio-db, starts srv_lumbrio_svc on it for every coin setting,
taxed and with net prices, asks /api/precio for thousands of random codes (plain codes, pack
codes, scale labels, GS1 element strings, Digital Links, labels with a wrong check digit) and
compares each figure worked from a price (a label's amount, its regular amount, the price per
unit of content, a pack's price per unit) with amounts_model.py, written from the README.

  amounts_test.py --db LUMBRIO_DB --svc SRV_LUMBRIO_SVC [--engine sqlite|postgres]
                  [--cases N] [--seed S] [--no-gs1-packs] [--no-zero-packs]

Among the codes: GS1 forms whose GTIN is a pack's code (answered as if that code had been
scanned: the pack, unless the form carries a weight or an amount), and packs whose price comes
to 0.00 (nothing worked from it is shown, the price per unit of content included); the
--no-... options leave them out.

postgres: run it through scripts/pg-test.sh, whose LUMBRIO_PG_* name the server. Exit status
0 when every figure agrees, 1 otherwise (the differences are printed), 2 when the run could not
be made.
"""

import argparse
import asyncio
import collections
import datetime
import json
import os
import random
import secrets
import socket
import subprocess
import sys
import tempfile
import time
from fractions import Fraction
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import amounts_model as model  # noqa: E402

COINS = [("0.01", "0.005"), ("0.05", "0.025"), ("0.10", "0.05"), ("0.50", "0.25"),
         ("1", "0.5"), ("0.005", "0.01")]  # the last: Conf.ini's fallbacks, coin and point
CLAVES = ["articulo", "codigo", "ceros"]
SENTINEL = 99999999999999


class Failed(Exception):
    """The run could not be made (not a difference in a figure)."""


# ---------------------------------------------------------------------------------------------
# The store


def decimal(value, decimals):
    """A Fraction written with `decimals` decimals (exact: value is on that grid)."""
    return model.decimal_text(value, decimals)


def random_price(rng, low=-2.3):
    if low < 0 and rng.random() < 0.01:
        return "0"
    decimals = rng.choice([2, 3, 4])
    magnitude = 10 ** rng.uniform(low, 3.8)  # from about 0.005 (or 10**low) to 6000
    return decimal(Fraction(max(1, round(magnitude * 10**decimals)), 10**decimals), decimals)


# Contents whose quotients end on half a cent or half a coin often, among them decimals that
# binary floating point does not hold exactly (0.2, 0.4).
TIE_CONTENTS = ["2", "4", "5", "8", "20", "40", "0.2", "0.4", "0.5", "0.8", "0.25", "0.125",
                "250", "500", "125", "200", "400", "1.5", "2.5", "0.001", "1000000"]


def random_content(rng):
    if rng.random() < 0.3:
        return rng.choice(TIE_CONTENTS)
    decimals = rng.choice([0, 0, 1, 2, 3])
    value = round(10 ** rng.uniform(-3, 6) * 10**decimals)
    value = min(max(value, 1), 10 ** (6 + decimals))
    return decimal(Fraction(value, 10**decimals), decimals)


def random_date(now, days):
    return (now + datetime.timedelta(days=days)).strftime("%Y-%m-%d %H:%M")


class StoreBuilder:
    """A random store: the rows of its files and the model's view of it."""

    def __init__(self, rng, layouts, token):
        self.rng = rng
        self.token = token
        self.layouts = layouts
        self.store = model.Store()
        self.rows = []
        self.alternate_rows = []
        self.content_rows = []
        self.codes = set()
        self.gs1_items = []  # codes of items with a GTIN
        self.scale_numbers = []  # item numbers of scale labels
        self.packs = []  # Claves of alternates with Mult above 1
        self.singles = []  # Claves of alternates with Mult 1
        self.now = datetime.datetime.now()

    def add_item(self, code, *, plain_price=False, low=-2.3):
        """plain_price: two decimals, no taxes and no offer, so that the price shown is likely
        the price itself; low: the decimal logarithm of the least price."""
        rng = self.rng
        assert code not in self.codes and 0 < code < 10**15
        self.codes.add(code)
        description = f"ARTICULO {code}"
        if code == SENTINEL:
            description = f"PRUEBA DE IMPORTES {self.token}"
        price = random_price(rng, low)
        if plain_price:
            price = decimal(Fraction(rng.randrange(1, 200000), 100), 2)
        prices = [price] + [random_price(rng, low) if rng.random() < 0.5 else price
                            for _ in range(4)]
        breaks = [0] * 5
        if rng.random() < 0.5:
            for i in range(rng.randrange(1, 6)):
                breaks[i] = rng.randrange(1, 100)
        if plain_price or rng.random() < 0.1:
            taxes, flags = 0, rng.randrange(256)
        elif rng.random() < 0.8:
            taxes, flags = rng.randrange(512), rng.randrange(256)
        else:
            taxes, flags = rng.randrange(-32768, 32768), rng.randrange(256)
        offer, start, end, pct = 0, "", "", "0"
        active = False
        if not plain_price and rng.random() < 0.35:
            offer = 1
            pct = decimal(Fraction(rng.randrange(1, 9500), 10000), 4)
            when = rng.random()
            if when < 0.7:
                start, end, active = random_date(self.now, -2), random_date(self.now, 300), True
            elif when < 0.85:
                start, end = random_date(self.now, -40), random_date(self.now, -2)
            else:
                start, end = random_date(self.now, 2), random_date(self.now, 40)
        self.rows.append([code, description, *prices, *breaks, taxes, flags, offer, start, end,
                          pct])
        item = model.Item(code, description, offer=active,
                          priced=all(Fraction(p) >= 10 for p in prices))
        if code == SENTINEL or rng.random() < 0.75:
            content = random_content(rng)
            unit = rng.choice(["kg", "g", "l", "ml", "m", "pza"])
            item.content, item.unit = Fraction(content), unit
            shown_unit = unit.upper() if rng.random() < 0.1 else unit
            self.content_rows.append([code, content, shown_unit])
        self.store.items[code] = item
        return item

    def add_alternate(self, clave, item, mult):
        assert clave not in self.store.alternates
        assert not (clave.isdigit() and int(clave) in self.codes)
        self.store.alternates[clave] = model.Alternate(clave, item, mult)
        self.alternate_rows.append([clave, item, mult])
        if clave.isdigit():
            self.codes.add(int(clave))
        (self.packs if mult > 1 else self.singles).append(clave)

    def fresh(self, make):
        """A code made by make() that no item or alternate has yet."""
        while True:
            code = make()
            if code not in self.codes and str(code) not in self.store.alternates:
                return code

    def build(self, items, scale_numbers, packs, zero_packs):
        """items with GTINs, scale_numbers items of the scales' labels, packs of them. Unless
        zero_packs, the items of packs cost 10 or more at every tier, so that no pack's price
        comes to 0.00."""
        rng = self.rng
        digits = lambda n: "".join(rng.choice("0123456789") for _ in range(n))  # noqa: E731
        makers = [
            lambda: int(model.with_check_digit("7" + digits(11))),  # EAN-13
            lambda: int(model.with_check_digit(rng.choice("01678") + digits(10))),  # UPC-A
            lambda: int(model.with_check_digit(str(rng.randrange(1, 10)) + digits(6))),  # EAN-8
            lambda: int(model.with_check_digit(str(rng.randrange(1, 9)) + "75" + digits(10))),
        ]
        pack_items = []
        for i in range(items):
            kind = rng.choices(range(4), weights=[8, 2, 1, 1])[0] if i % 4 else 0
            code = self.fresh(makers[kind])
            low = -2.3 if i % 4 or zero_packs else 1
            self.add_item(code, plain_price=rng.random() < 0.1, low=low)
            self.gs1_items.append(code)
            if i % 4 == 0:
                pack_items.append(code)
        # Items of the scales' labels: under their number (CLAVE=articulo) and under each
        # layout's code with the measure as zeros (codigo, ceros).
        for number in rng.sample(range(1, 10000), scale_numbers):
            self.scale_numbers.append(number)
            keys = {number}
            for layout in self.layouts:
                zero = layout.code(number, 0)
                keys |= {layout.key(zero, "codigo"), layout.key(zero, "ceros")}
            for key in sorted(keys):
                self.add_item(key, plain_price=rng.random() < 0.1)
        # Packs: a GTIN-14 whose indicator digit names the case of an EAN-13 item, and a few
        # short codes; alternates of Mult 1 beside them.
        for i in range(packs):
            item = rng.choice(pack_items)
            if i % 8 == 7:
                clave = self.fresh(lambda: f"CAJA{rng.randrange(10**6)}")
            else:
                clave = str(self.fresh(lambda: int(model.with_check_digit(
                    str(rng.randrange(1, 9)) + str(item)[:12]))))
            mult = rng.choice([2, 3, 4, 6, 10, 12, 24, 48, rng.randrange(2, 1000)])
            self.add_alternate(clave, item, mult)
        for i in range(packs // 4):
            if i % 2:
                clave = self.fresh(lambda: f"COD{rng.randrange(10**6)}")
            else:
                clave = str(self.fresh(lambda: int(model.with_check_digit("8" + digits(12)))))
            self.add_alternate(clave, rng.choice(self.gs1_items), 1)
        self.add_item(SENTINEL)

    def write(self, folder):
        """The catalogue files, comma-separated with decimal points."""
        files = {
            "articulos.csv": (["Codigo", "Descrip", "Precio", "Precio2", "Precio3", "Precio4",
                               "Precio5", "Rup_P1", "Rup_P2", "Rup_P3", "Rup_P4", "Rup_P5",
                               "Imps_Act", "Ban_imps", "Tiene_Ofer", "Fec_ini_ofer",
                               "Fec_fin_ofer", "Pct_ofer"], self.rows),
            "alternos.csv": (["Clave", "Codigo", "Mult"], self.alternate_rows),
            "contenidos.csv": (["Codigo", "Cantidad", "Unidad"], self.content_rows),
        }
        rates = [[n, decimal(Fraction(self.rng.randrange(0, 40000), 1000), 3)]
                 for n in range(1, self.rng.randrange(1, 10) + 1)]
        files["impuestos.csv"] = (["Num", "PCT"], rates)
        for name, (head, rows) in files.items():
            with open(folder / name, "w", encoding="utf-8") as out:
                out.write(",".join(head) + "\n")
                for row in rows:
                    out.write(",".join(str(v) for v in row) + "\n")
        for net in (False, True):
            (folder / f"parametros-{'net' if net else 'taxed'}.csv").write_text(
                f"Tipo,Valor\n13,{2 if net else 0}\n")
        (folder / "ninguno.csv").write_text("Codigo,Descrip,Precio\n")


def random_layouts(rng):
    """Scale layouts of [ETIQUETAS]: amounts and weights, with and without the price verifier,
    one of them a UPC-A's (prefix 02), each of 13 characters with C last."""
    shapes = ["IIIIIPPPPP", "IIIIIGGGGG", "IIIIIVPPPP", "IIIIVGGGGG", "IIIIIIGGGG", "IIIIVPPPPP",
              "IIIIIVGGGG", "IIIIPPPPPP", "PPPPPIIIII", "VGGGGIIIII"]
    prefixes = ["02"] + rng.sample([str(p) for p in range(20, 30)], 4)
    return [model.ScaleLayout(prefix, prefix + shape + "C")
            for prefix, shape in zip(prefixes, rng.sample(shapes, len(prefixes)))]


# ---------------------------------------------------------------------------------------------
# The codes asked for


def random_weight_grams(rng, top):
    """Grams, often a weight whose amounts end on half a cent or half a coin."""
    if rng.random() < 0.03:
        return 0
    if rng.random() < 0.35:
        return min(top, rng.choice([500, 250, 750, 125, 375, 1500, 2500, 200, 400, 600, 800, 50,
                                    990, 1, 5, 10, 25]))
    return min(top, max(1, round(10 ** rng.uniform(0, 4.7))))


def gs1_weight(rng):
    n = rng.randrange(6)
    if rng.random() < 0.03:
        return n, "000000"
    kg = Fraction(random_weight_grams(rng, 10**6), 1000)
    if rng.random() < 0.2:
        kg = Fraction(rng.randrange(1, 10**6), 10**rng.randrange(7))
    value = min(10**6 - 1, round(kg * 10**n))
    return n, str(value).rjust(6, "0")


def gs1_amount(rng):
    n = rng.randrange(4)
    value = rng.randrange(0, 10 ** rng.randrange(1, 9))
    return n, str(value).rjust(rng.randrange(len(str(value)), 16), "0")[-15:]


def make_cases(rng, builder, clave, decimals, count, gs1_packs):
    codes = list(builder.store.items)
    cases = []
    kinds = ["plain", "pack", "scale", "gs1", "link", "bad"]
    for kind in rng.choices(kinds, weights=[14, 10, 36, 24, 12, 4], k=count):
        if kind == "plain":
            if rng.random() < 0.1:
                text = rng.choice(builder.singles)
            else:
                text = str(rng.choice(codes))
            cases.append(model.Case("plain", text))
        elif kind == "pack":
            cases.append(model.Case("pack", rng.choice(builder.packs)))
        elif kind == "scale":
            layout = rng.choice(builder.layouts)
            number = rng.choice(builder.scale_numbers)
            size = len(layout.measure)
            if layout.kind == "G":
                measure = random_weight_grams(rng, 10**size - 1)
            else:
                measure = rng.randrange(10**size) if rng.random() < 0.97 else 0
            text = layout.code(number, measure)
            weight, amount = layout.carries(text, decimals)
            key = layout.key(text, clave)
            if layout.prefix.startswith("0") and rng.random() < 0.5:
                text = text[1:]  # the UPC-A's 12 digits
            cases.append(model.Case(f"scale {layout.kind}", text, key, weight, amount,
                                    amount_decimals=decimals))
        elif kind in ("gs1", "link"):
            if gs1_packs and rng.random() < 0.1:
                gtin = model.gtin14(rng.choice([p for p in builder.packs if p.isdigit()]))
            else:
                gtin = model.gtin14(rng.choice(builder.gs1_items))
            what = rng.random()
            weight = gs1_weight(rng) if what < 0.75 or what > 0.95 else None
            amount = gs1_amount(rng) if 0.75 <= what < 0.9 or what > 0.95 else None
            if kind == "gs1":
                text, w, a = model.element_string(rng, gtin, weight=weight, amount=amount)
            else:
                text, w, a = model.digital_link(rng, gtin, weight=weight, amount=amount)
            cases.append(model.Case(kind, text, int(gtin), w, a,
                                    amount_decimals=amount[0] if amount else 2))
        else:
            # A wrong check digit or price verifier: no label, and no item under that code.
            layout = rng.choice(builder.layouts)
            wrong = "verifier" if layout.verifier >= 0 and rng.random() < 0.5 else "check"
            if rng.random() < 0.3:
                gtin = model.wrong_check_digit(model.gtin14(rng.choice(builder.gs1_items)), rng)
                text = rng.choice(["", "]C1"]) + "01" + gtin
                cases.append(model.Case("bad", text, note="GTIN's check digit"))
            else:
                text = layout.code(rng.choice(builder.scale_numbers), 1, bad=wrong, rng=rng)
                cases.append(model.Case("bad", text, note=f"scale label's {wrong} digit"))
    return cases


# ---------------------------------------------------------------------------------------------
# Servers


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """srv_lumbrio_svc on free loopback ports, in a folder of its own."""

    def __init__(self, svc, folder, store_keys, setting, clave, decimals, layouts, sentinel):
        self.svc, self.folder = svc, folder
        self.store_keys, self.setting = store_keys, setting
        self.clave, self.decimals, self.layouts = clave, decimals, layouts
        self.sentinel = sentinel
        self.process = None

    def conf(self, terminal_port, web_port):
        lines = ["[SRV_DREL]", *self.store_keys, "ESPERA=10000",
                 "[TCP]", f"PUERTO={terminal_port}",
                 "[WEB]", f"PUERTO={web_port}", "DIRECCION=127.0.0.1",
                 "[GENERAL]", f"MONEDA_MINIMA={self.setting.coin}",
                 f"PUNTO_REDONDEO={self.setting.point}",
                 "[ETIQUETAS]"]
        lines += [f"{layout.prefix}={layout.layout}" for layout in self.layouts]
        lines += [f"CLAVE={self.clave}", f"DECIMALES_IMPORTE={self.decimals}"]
        return "\n".join(lines) + "\n"

    def start(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_RUNTIME_DIR", "RUNTIME_DIRECTORY", "LANG", "LANGUAGE")
               and not k.startswith("LC_")}
        env["LC_ALL"] = "C.UTF-8"
        for _ in range(5):
            self.terminal_port, self.web_port = free_port(), free_port()
            conf = self.folder / "Conf.ini"
            conf.write_text(self.conf(self.terminal_port, self.web_port))
            env["LUMBRIO_CONF"] = str(conf)
            self.log = self.folder / "server.log"
            with open(self.log, "wb") as log:
                self.process = subprocess.Popen([self.svc], env=env, stdout=subprocess.DEVNULL,
                                                stderr=log, cwd=self.folder)
            if self.wait_ready():
                return
            self.stop()
            text = self.log.read_text(errors="replace")
            if "already in use" not in text and "cannot listen" not in text:
                raise Failed(f"the server did not start ({self.setting.name}):\n{text}")
        raise Failed("no free ports for the server after 5 tries")

    def wait_ready(self):
        """Whether the web port answers with this test's own store (the sentinel item's
        description), within 15 s, while the server runs."""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if "cannot listen" in self.log.read_text(errors="replace"):
                return False
            try:
                (status, reply), = asyncio.run(ask_all(self.web_port, [str(SENTINEL)], 1, 2))
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
                time.sleep(0.05)
                continue
            if status == 200 and reply.get("descripcion") == self.sentinel:
                return True
            raise Failed(f"the web port {self.web_port} answers with another store: it is not "
                         "this test's server")
        return False

    def stop(self):
        """Stops the server (SIGTERM); its exit status."""
        status = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                status = self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        return status


async def ask_all(port, texts, connections=4, timeout=120):
    """Each code's (status, JSON object), asking over a few keep-alive connections with the
    requests sent ahead."""
    results = [None] * len(texts)

    async def one(indexes):
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)

        async def send():
            for i in indexes:
                writer.write(f"GET /api/precio?codigo={model.query_value(texts[i])} HTTP/1.1\r\n"
                             f"Host: 127.0.0.1:{port}\r\n\r\n".encode())
                await writer.drain()

        sender = asyncio.ensure_future(send())
        for i in indexes:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            length = next(int(line.split(":", 1)[1]) for line in lines
                          if line.lower().startswith("content-length:"))
            body = await reader.readexactly(length)
            results[i] = (status, json.loads(body))
        await sender
        writer.close()

    await asyncio.wait_for(asyncio.gather(*(one(range(c, len(texts), connections))
                                            for c in range(connections))), timeout)
    return results


# ---------------------------------------------------------------------------------------------
# The run


class Tally:
    def __init__(self):
        self.cases = collections.Counter()  # kind -> codes asked
        self.figures = collections.Counter()  # figure -> shown and compared
        self.unknown = collections.Counter()  # figure -> not compared: its price is not shown
        self.halves = collections.Counter()  # figure -> amounts exactly on the half coin
        self.inexact = 0  # of those, quotients by a content binary floating point lacks
        self.differences = collections.Counter()  # (setting, figure, how) -> count
        self.compared = collections.Counter()  # (setting, figure) -> shown or to be shown
        self.examples = collections.defaultdict(list)  # (figure, how, net) -> the first 3
        self.asked = 0


def compare(case, status, reply, builder, setting, tally, engine):
    problems = []
    if builder.store.resolve(case) is None:
        if status != 404 or reply.get("encontrado") is not False or "etiqueta" in reply:
            problems.append(("encontrado", "no: 404", f"{status} {reply.get('descripcion')}"))
    elif status != 200:
        problems.append(("encontrado", "yes: 200", f"{status} {reply}"))
    else:
        want = model.expected(case, builder.store, setting, reply)
        got = model.shown(reply)
        tally.halves.update(want.halves)
        tally.inexact += len(want.inexact)
        for name in model.FIGURES:
            expect = want.figures.get(name)
            if expect == model.UNKNOWN:
                tally.unknown[name] += 1
                continue
            if got[name] is not None and expect is not None:
                tally.figures[name] += 1
            if got[name] is not None or expect is not None:
                tally.compared[(setting.name, name)] += 1
            if not model.agrees(expect, got[name]):
                problems.append((name, expect, got[name]))
    for name, expect, got in problems:
        if expect is None:
            how = "shown, not to be"
        elif got is None:
            how = "not shown"
        else:
            how = "other value"
        tally.differences[(setting.name, name, how)] += 1
        examples = tally.examples[(name, how, setting.net)]
        if len(examples) < 3:
            kind = f"{case.kind} ({case.note})" if case.note else case.kind
            examples.append(f"[{engine}, {setting.name}] {kind} {case.text!r} "
                            f"({prices_shown(reply)}): {name} expected {expect}, got {got}")
    return not problems


def prices_shown(reply):
    """The prices a reply shows that the derived figures start from."""
    shown = [f"shown price {reply.get('campos', ['?'] * 8)[7]}"]
    if reply.get("paquete"):
        shown.append(f"pack {reply['paquete'].get('precio')}")
    if reply.get("niveles") and "precio_regular" in reply["niveles"][0]:
        shown.append(f"tier 1 regular {reply['niveles'][0]['precio_regular']}")
    return ", ".join(shown)


def check_setting_took(setting, replies):
    """The shown prices say which setting is in force: taxed, every first-tier price is a
    whole number of coins of 0.01 or more; net, some price of the store is not."""
    coin = Fraction(setting.coin)
    prices = [Fraction(r["campos"][7]) for s, r in replies if s == 200]
    off_coin = [p for p in prices if coin >= Fraction(1, 100) and p % coin]
    if not setting.net and off_coin:
        raise Failed(f"{setting.name}: first-tier prices off the coin, e.g. {off_coin[0]}: "
                     "the server does not run the setting asked for")
    if setting.net and coin >= Fraction(5, 100) and not off_coin:
        raise Failed(f"{setting.name}: every price is on the coin: net prices seem not in force")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--db", required=True, help="lumbrio-db")
    parser.add_argument("--svc", required=True, help="srv_lumbrio_svc")
    parser.add_argument("--engine", choices=["sqlite", "postgres"], default="sqlite")
    parser.add_argument("--cases", type=int, default=3000, help="codes asked per setting")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--gs1-packs", action=argparse.BooleanOptionalAction, default=True,
                        help="also GS1 forms whose GTIN is a pack's code")
    parser.add_argument("--zero-packs", action=argparse.BooleanOptionalAction, default=True,
                        help="also packs whose price comes to 0.00")
    args = parser.parse_args()
    args.db, args.svc = os.path.abspath(args.db), os.path.abspath(args.svc)
    seed = args.seed if args.seed is not None else secrets.randbelow(10**9)
    print(f"seed {seed} (--seed {seed} repeats this run), engine {args.engine}", flush=True)
    rng = random.Random(seed)
    started = time.monotonic()
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="lumbrio-amounts.") as work:
        work = Path(work)
        try:
            run(args, rng, work, tally)
        except Failed as failure:
            print(f"FAILED to run: {failure}", file=sys.stderr)
            return 2
    took = time.monotonic() - started
    print(f"\n{tally.asked} codes asked on {args.engine} in {took:.1f} s; by kind: "
          + ", ".join(f"{k} {n}" for k, n in sorted(tally.cases.items())))
    print("figures compared: "
          + ", ".join(f"{k} {n}" for k, n in sorted(tally.figures.items())))
    print("of them exactly on half a coin (net prices: half a cent): "
          + ", ".join(f"{k} {n}" for k, n in sorted(tally.halves.items()))
          + f"; {tally.inexact} of these over a content that binary floating point lacks (0.2)")
    if tally.unknown:
        print("not compared, the price they start from not shown: "
              + ", ".join(f"{k} {n}" for k, n in sorted(tally.unknown.items())))
    if tally.differences:
        print(f"\n{sum(tally.differences.values())} DIFFERENCES from the README's rules:")
        print(f"  {'setting':22} {'figure':26} {'how':17} codes (of those showing it)")
        for (setting, name, how), n in sorted(tally.differences.items()):
            print(f"  {setting:22} {name:26} {how:17} {n} ({tally.compared[(setting, name)]})")
        print("the first of each kind:")
        for key in sorted(tally.examples):
            for line in tally.examples[key]:
                print("  " + line)
        return 1
    print("0 differences")
    return 0


def run(args, rng, work, tally):
    layouts = random_layouts(rng)
    builder = StoreBuilder(rng, layouts, secrets.token_hex(6))
    builder.build(items=900, scale_numbers=120, packs=160, zero_packs=args.zero_packs)
    builder.write(work)
    db_env = dict(os.environ)
    if args.engine == "sqlite":
        dest = str(work / "Srv_Drel.db")
        store_keys = [f"BASE={dest}"]
    else:
        env = os.environ
        if "LUMBRIO_PG_PORT" not in env:
            raise Failed("run the postgres engine through scripts/pg-test.sh")
        dest = (f"postgresql://{env['LUMBRIO_PG_USER']}@{env['LUMBRIO_PG_HOST']}:"
                f"{env['LUMBRIO_PG_PORT']}/{env['LUMBRIO_PG_DATABASE']}")
        db_env["PGPASSWORD"] = env["LUMBRIO_PG_PASSWORD"]
        store_keys = [f"IP={env['LUMBRIO_PG_HOST']}", f"PUERTO_BD={env['LUMBRIO_PG_PORT']}",
                      f"BASE={env['LUMBRIO_PG_DATABASE']}", f"USUARIO={env['LUMBRIO_PG_USER']}",
                      f"CLAVE={env['LUMBRIO_PG_PASSWORD']}"]

    def lumbrio_db(*words):
        done = subprocess.run([args.db, *words], capture_output=True, text=True, env=db_env)
        if done.returncode:
            raise Failed(f"lumbrio-db {words[0]}: {done.stdout}{done.stderr}")

    lumbrio_db("init", dest, "--force")
    lumbrio_db("import", dest, str(work / "articulos.csv"),
               "--alternates", str(work / "alternos.csv"), "--taxes", str(work / "impuestos.csv"),
               "--contents", str(work / "contenidos.csv"),
               "--params", str(work / "parametros-taxed.csv"))
    print(f"store: {len(builder.store.items)} items, {len(builder.store.alternates)} alternate "
          f"codes ({len(builder.packs)} packs), {len(builder.content_rows)} contents; scale "
          "layouts " + " ".join(layout.layout for layout in layouts), flush=True)
    run_number = 0
    for net in (False, True):
        if net:
            lumbrio_db("import", dest, str(work / "ninguno.csv"), "--update",
                       "--params", str(work / "parametros-net.csv"))
        for coin, point in COINS:
            setting = model.Setting(coin, point, net)
            clave = CLAVES[run_number % 3]
            decimals = run_number % 5
            run_number += 1
            folder = work / f"run{run_number}"
            folder.mkdir()
            server = Server(args.svc, folder, store_keys, setting, clave, decimals, layouts,
                            builder.store.items[SENTINEL].description)
            try:
                server.start()
                cases = make_cases(rng, builder, clave, decimals, args.cases, args.gs1_packs)
                began = time.monotonic()
                replies = asyncio.run(ask_all(server.web_port, [c.text for c in cases]))
                asked = time.monotonic() - began
            finally:
                status = server.stop()
            if status != 0:
                raise Failed(f"the server ended with status {status} ({setting.name}):\n"
                             + server.log.read_text(errors="replace"))
            check_setting_took(setting, replies)
            differences = 0
            for case, (status, reply) in zip(cases, replies):
                tally.cases[case.kind] += 1
                if not compare(case, status, reply, builder, setting, tally, args.engine):
                    differences += 1
            tally.asked += len(cases)
            print(f"{setting.name:22} CLAVE={clave:8} DECIMALES_IMPORTE={decimals}: "
                  f"{len(cases)} codes in {asked:.2f} s, {differences} with differences",
                  flush=True)


if __name__ == "__main__":
    sys.exit(main())
