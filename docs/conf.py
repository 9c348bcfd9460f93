"""Sphinx configuration of zelk's documentation site (built by scripts/docs.sh)."""

import re

import zelk

project = "zelk"
author = "the zelk developers"
copyright = "the zelk developers, BSD-3-Clause"
release = version = zelk.__version__

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.viewcode",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]

# The API pages are written by hand (one page per module, listing what it exports), so that a
# name that leaves __all__ leaves the reference too; autosummary writes the per-object pages.
autosummary_generate = True
autodoc_typehints = "none"  # the signatures show the annotations; numpydoc's sections say the rest
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Every public docstring parses as numpydoc: a section it does not know, or a parameter list that does
# not parse, fails the build (warnings are errors in scripts/docs.sh).
numpydoc_validation_checks = {"GL06", "GL07", "PR10", "SS01"}
# _zelk's docstrings are the signatures pybind11 writes, part of what that module shows; its page
# describes it instead.
numpydoc_validation_exclude = {r"^_zelk\."}

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3


html_theme = "pydata_sphinx_theme"
html_title = f"zelk {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
}
html_sidebars = {"index": []}


def _plain_sklearn_refs(app, what, name, obj, options, lines):
    # Methods our estimators inherit from scikit-learn (score, ...) cite labels of scikit-learn's own
    # site, which this one lacks: keep the words of such a reference, drop the link.
    if getattr(obj, "__module__", "").startswith("sklearn"):
        lines[:] = [re.sub(r":ref:`([^`<]*?)\s*<[^`>]*>`", r"\1", line) for line in lines]


def setup(app):
    app.connect("autodoc-process-docstring", _plain_sklearn_refs)
