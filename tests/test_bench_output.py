"""The benchmarks write their tables only where --out says, checked before any work starts."""

import argparse
import importlib.util
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


@pytest.fixture(scope="module")
def common():
    spec = importlib.util.spec_from_file_location("bench_common", BENCH / "_common.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def parser_of(common):
    parser = argparse.ArgumentParser(prog="bench_x.py")
    common.add_out_option(parser, "x.md")
    return parser


@pytest.mark.parametrize(("given", "written"), [
    (None, None),
    ("new/dir", "new/dir/x.md"),  # a directory, made with its parents
    ("tables/other.md", "tables/other.md"),  # a Markdown file's name is that file
    ("tmp.Xy3Q", "tmp.Xy3Q/x.md"),  # a directory with a dot in its name, as mktemp -d makes
])
def test_the_table_goes_only_where_out_says(common, tmp_path, capsys, given, written):
    parser = parser_of(common)
    args = parser.parse_args([] if given is None else ["--out", str(tmp_path / given)])
    common.emit("| a |\n|---|", common.out_path(parser, args.out, "x.md"))
    assert capsys.readouterr().out == "| a |\n|---|\n"
    files = sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*") if p.is_file())
    assert files == ([] if written is None else [written])
    if written:
        assert (tmp_path / written).read_text() == "| a |\n|---|\n"


def test_an_out_path_under_a_file_is_refused_before_any_work(common, tmp_path, capsys):
    (tmp_path / "plain").write_text("kept")
    parser = parser_of(common)
    args = parser.parse_args(["--out", str(tmp_path / "plain" / "dir")])
    with pytest.raises(SystemExit) as exited:
        common.out_path(parser, args.out, "x.md")
    assert exited.value.code == 2
    assert "--out: " in capsys.readouterr().err
    assert (tmp_path / "plain").read_text() == "kept"


def test_a_race_times_every_contender_in_each_round_and_takes_ratios_per_round(common):
    order = []
    race = common.Race("work")
    race.add("ours", lambda: order.append("ours"))
    race.add("theirs", lambda: order.append("theirs"), scale=10)
    race.run(3)
    assert order == ["ours", "theirs"] * 3
    assert len(race.ratios("theirs")) == 3 and race.ratios("ours") == [1.0] * 3
    assert race.rows()[0].startswith("| work | ours |") and race.rows()[0].endswith("|  |")
