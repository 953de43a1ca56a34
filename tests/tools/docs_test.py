#!/usr/bin/env python3
# The guides' recipes against their runs: each recipe run again by
# tools/record-docs --check, its quoted facts compared with the run's and its
# picture made again (when Debian's chromium is there) at the page's size; and
# the markers those facts sit between, read and rewritten on small texts.
#   docs_test.py [-v] [Markers | Recipes.test_NAME]

import importlib.machinery
import importlib.util
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "record-docs")
loader = importlib.machinery.SourceFileLoader("record_docs", TOOL)
record_docs = importlib.util.module_from_spec(importlib.util.spec_from_loader("record_docs", loader))
loader.exec_module(record_docs)
Fact, Unfit = record_docs.Fact, record_docs.Unfit
BROWSER = all(os.path.exists(p) for p in ("/usr/bin/chromium", "/usr/bin/chromedriver"))


class Markers(unittest.TestCase):
    FACTS = {"r": {"n": Fact("7"), "t": Fact("to 25.431 s", "times"),
                   "k": Fact("12", "recorded")}}

    def test_each_marker_takes_its_fact_and_the_rest_stays(self):
        text = ("a <!-- recipe r.n -->3<!-- /recipe --> b\n<!-- recipe r.k -->\n```\nold\n```\n<!-- /recipe -->\n"
                "<!-- recipe q.n -->other<!-- /recipe -->")
        self.assertEqual(record_docs.rewrite(text, self.FACTS, "doc", {"r"}),
                         "a <!-- recipe r.n -->7<!-- /recipe --> b\n<!-- recipe r.k -->12<!-- /recipe -->\n"
                         "<!-- recipe q.n -->other<!-- /recipe -->")

    def test_a_fact_is_compared_as_its_kind_says(self):
        cases = {  # quoted words: does the run (FACTS) agree
            "<!-- recipe r.n -->7<!-- /recipe -->": True,
            "<!-- recipe r.n -->8<!-- /recipe -->": False,
            "<!-- recipe r.t -->to 35.002 s<!-- /recipe -->": True,
            "<!-- recipe r.t -->from 25.431 s<!-- /recipe -->": False,
            "<!-- recipe r.k -->3<!-- /recipe -->": True,
            "<!-- recipe r.gone -->3<!-- /recipe -->": False,
        }
        for text, agrees in cases.items():
            with self.subTest(text):
                self.assertEqual(record_docs.compare(text, self.FACTS, "doc", {"r"}) == [], agrees)

    def test_a_marker_left_open_or_inside_another_is_refused(self):
        for text in ("<!-- recipe r.n -->7", "<!-- recipe r.n --><!-- recipe r.k -->1<!-- /recipe --><!-- /recipe -->",
                     "7<!-- /recipe -->"):
            with self.subTest(text), self.assertRaises(Unfit):
                record_docs.markers(text, "doc")

    def test_every_marker_of_the_guides_names_a_recipe_and_each_recipe_is_quoted(self):
        names = {r.name for r in record_docs.RECIPES}
        quoted = set()
        for doc in record_docs.DOCS:
            with open(os.path.join(ROOT, doc), encoding="utf-8") as f:
                for recipe, _, _, _ in record_docs.markers(f.read(), doc):
                    self.assertIn(recipe, names, doc)
                    quoted.add(recipe)
        self.assertEqual(quoted, names)


class Recipes(unittest.TestCase):
    """tools/record-docs --check on one recipe: its run gives the words the guides quote."""


def recipe_test(name, picture):
    def test(self):
        with tempfile.TemporaryDirectory() as pictures:
            args = [TOOL, "--check", "--only", name]
            if picture and BROWSER:
                args += ["--pictures", pictures]
            done = subprocess.run(args, cwd=ROOT, capture_output=True, text=True, timeout=400)
            self.assertEqual(done.returncode, 0, done.stderr)
            if picture and BROWSER:
                self.assertEqual(record_docs.png_size(os.path.join(pictures, os.path.basename(picture))),
                                 (1024, 768))
    return test


for recipe in record_docs.RECIPES:
    setattr(Recipes, f"test_{recipe.name}", recipe_test(recipe.name, recipe.picture))


if __name__ == "__main__":
    unittest.main()
