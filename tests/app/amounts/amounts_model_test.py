#!/usr/bin/env python3
"""The model of amounts_model.py against the README's own worked examples and GS1's check
digits: what the model is checked with before it checks the servers."""

import random
import sys
import unittest
from fractions import Fraction as F
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import amounts_model as model  # noqa: E402

TAXED = model.Setting("0.01", "0.005", False)
NET = model.Setting("0.01", "0.005", True)


class Rounding(unittest.TestCase):
    def test_readme_examples(self):
        cases = [
            # "10.01 × 0.500 kg = 5.005 gives 5.01"
            (F("10.01") * F("0.500"), TAXED, "5.01"),
            # "with a coin of 0.05 and 0.025, 12.50 × 0.990 kg = 12.375 gives 12.40"
            (F("12.50") * F("0.990"), model.Setting("0.05", "0.025", False), "12.40"),
            # net prices: "22.21 × 4.000 kg = 88.84; 22.21 × 0.755 kg = 16.76855 gives 16.77"
            (F("22.21") * F("4.000"), NET, "88.84"),
            (F("22.21") * F("0.755"), NET, "16.77"),
            # the tiers' 12.375 that shows 12.35 goes up when it is a derived amount
            (F("12.375"), model.Setting("0.05", "0.025", False), "12.40"),
            # "An amount that comes to 0.00 is not shown."
            (F("0.004"), TAXED, None),
            (F("0.0049"), NET, None),
            (F(0), NET, None),
            (F("0.24"), model.Setting("0.50", "0.25", False), None),
            (F("0.25"), model.Setting("0.50", "0.25", False), "0.50"),
            (F("0.49"), model.Setting("1", "0.5", False), None),
            (F("0.5"), model.Setting("1", "0.5", False), "1.00"),
            # the fallbacks: a coin of 0.005 whose PUNTO_REDONDEO of 0.01 is never reached
            (F("5.0099"), model.Setting("0.005", "0.01", False), "5.01"),
            (F("5.0049"), model.Setting("0.005", "0.01", False), "5.00"),
        ]
        for amount, setting, shown in cases:
            with self.subTest(amount=amount, setting=setting.name):
                self.assertEqual(model.derived(amount, setting), shown)

    def test_on_half(self):
        self.assertTrue(model.on_half(F("5.005"), TAXED))
        self.assertFalse(model.on_half(F("5.0051"), TAXED))
        self.assertTrue(model.on_half(F("12.375"), model.Setting("0.05", "0.025", False)))
        self.assertTrue(model.on_half(F("16.765"), NET))

    def test_weight_with_three_decimals(self):
        self.assertEqual(model.decimal_text(F("0.750"), 3), "0.750")
        self.assertEqual(model.decimal_text(F("0.0105"), 3), "0.011")
        self.assertEqual(model.decimal_text(F(0), 3), "0.000")
        self.assertEqual(model.decimal_text(F(999999), 3), "999999.000")


class CheckDigits(unittest.TestCase):
    def test_gtins_of_the_readme(self):
        for code in ["7501020526066", "17501064191012", "7501005102834", "7501055300075"]:
            with self.subTest(code=code):
                self.assertEqual(model.with_check_digit(code[:-1]), code)

    def test_price_verifier(self):
        # GS1's worked examples of the 4- and 5-digit price verifier digit.
        self.assertEqual(model.price_check_digit("2875"), 9)
        self.assertEqual(model.price_check_digit("14685"), 6)
        # Each digit's change changes the verifier.
        for digits in ["0000", "00000", "9999", "12345"]:
            for i in range(len(digits)):
                changed = digits[:i] + str((int(digits[i]) + 1) % 10) + digits[i + 1:]
                self.assertNotEqual(model.price_check_digit(digits),
                                    model.price_check_digit(changed), (digits, changed))


class ScaleLabels(unittest.TestCase):
    def test_worked_example(self):
        amount = model.ScaleLayout("20", "20IIIIIPPPPPC")
        weight = model.ScaleLayout("21", "21IIIIIGGGGGC")
        upc = model.ScaleLayout("02", "02IIIIIVPPPPC")
        code = amount.code(12345, 1234)
        self.assertEqual(code, "2012345012349")
        self.assertEqual(amount.key(code, "articulo"), 12345)
        self.assertEqual(amount.carries(code, 2), (None, F("12.34")))
        self.assertEqual(amount.key(code, "codigo"), 2012345000001)
        self.assertEqual(amount.key(code, "ceros"), 2012345000000)
        code = weight.code(42, 750)
        self.assertEqual(code, "2100042007505")
        self.assertEqual(weight.key(code, "articulo"), 42)
        self.assertEqual(weight.carries(code, 2), (F("0.750"), None))
        code = upc.code(12345, 1234)
        self.assertEqual(code[7], str(model.price_check_digit("1234")))
        self.assertEqual(model.gs1_check_digit(code[:12]), int(code[12]))

    def test_wrong_digits(self):
        layout = model.ScaleLayout("02", "02IIIIIVPPPPC")
        good = layout.code(777, 4321)
        for bad in ("check", "verifier"):
            wrong = layout.code(777, 4321, bad=bad, rng=random.Random(3))
            position = 12 if bad == "check" else 7
            self.assertNotEqual(wrong[position], good[position])
            self.assertEqual(wrong[:position], good[:position])


class Gs1Forms(unittest.TestCase):
    def test_element_strings_carry_what_they_say(self):
        rng = random.Random(1)
        gtin = "07501020526066"
        for _ in range(200):
            text, weight, amount = model.element_string(rng, gtin, weight=(3, "000750"),
                                                        amount=(2, "1234"))
            self.assertIn(gtin, text)
            self.assertEqual(weight, F("0.750"))
            self.assertEqual(amount, F("12.34"))
            if "(" not in text:
                # The amount, of variable length, is ended by the group separator unless last.
                end = text.index("39221234") + 8
                self.assertTrue(end == len(text) or text[end] == model.GROUP_SEPARATOR, text)
            else:
                self.assertIn("(3103)000750", text)
                self.assertIn("(3922)1234", text)

    def test_digital_links(self):
        rng = random.Random(2)
        for _ in range(200):
            text, weight, _ = model.digital_link(rng, "07501020526066", weight=(3, "000750"))
            self.assertTrue(text.startswith(("http://", "https://")))
            self.assertTrue("/01/" in text or "/gtin/" in text)
            self.assertTrue("3103=000750" in text or "/3103/000750" in text)
            self.assertEqual(weight, F("0.750"))


class Expected(unittest.TestCase):
    """The figures of a reply as the README works them."""

    def setUp(self):
        self.store = model.Store()
        self.store.items[7501020526066] = model.Item(7501020526066, "LECHE", F(1), "l", True,
                                                     True)
        self.store.items[7501064191015] = model.Item(7501064191015, "CERVEZA", F(355), "ml",
                                                     False, True)
        self.store.alternates["17501064191012"] = model.Alternate("17501064191012",
                                                                  7501064191015, 24)

    def reply(self, first, **more):
        campos = ["x", "d", "1", "1", "1", "1", "1", first, first, first, first, first, ""]
        return {"campos": campos, **more}

    def test_pack(self):
        case = model.Case("pack", "17501064191012")
        reply = self.reply("33.02", paquete={"cantidad": "24", "precio": "704.35"})
        figures = model.expected(case, self.store, TAXED, reply).figures
        self.assertEqual(figures["paquete.precio_unidad"], "29.35")  # 704.35 / 24 = 29.347
        self.assertEqual(figures["precio_unidad"], "82.67 / l")  # 704.35 / 8.52 l = 82.670
        self.assertEqual(figures["paquete.cantidad"], "24")

    def test_label_on_offer(self):
        case = model.Case("gs1", "]e001075010205260663103000750", 7501020526066, F("0.750"))
        reply = self.reply("25.65", niveles=[{"cantidad": "1", "precio": "25.65",
                                              "precio_regular": "28.50"}])
        coin = model.Setting("0.05", "0.025", False)
        figures = model.expected(case, self.store, coin, reply).figures
        self.assertEqual(figures["etiqueta.importe"], "19.25")  # 19.2375
        self.assertEqual(figures["etiqueta.importe_regular"], "21.40")  # 21.375, half a coin
        self.assertEqual(figures["etiqueta.peso"], "0.750")
        self.assertEqual(figures["precio_unidad"], "25.65 / l")

    def test_code_that_names_an_item_is_no_label(self):
        self.store.items[2012345000001] = model.Item(2012345000001, "PESADO")
        case = model.Case("scale P", "2012345000001", 2012345000001, None, F(0))
        figures = model.expected(case, self.store, TAXED, self.reply("10.00")).figures
        self.assertNotIn("etiqueta.importe", figures)

    def test_unknown_key(self):
        case = model.Case("bad", "2012345012340")
        self.assertFalse(model.expected(case, self.store, TAXED, {}).found)


if __name__ == "__main__":
    unittest.main()
