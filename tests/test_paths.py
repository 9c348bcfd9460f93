"""File names given to save and load: NUL bytes, names that are not UTF-8, looping links."""

import os

import pytest

from helpers import new_index


@pytest.fixture
def index():
    index = new_index(degree=3, min_degree=2, max_degree=4, max_num_pts_per_leaf=2)
    index.add_list([[0.0, 0.0], [3.0, 1.0], [1.0, 4.0], [2.0, 2.0], [5.0, 5.0]])
    return index


def contents(directory):
    """{name: bytes, or the target of a link} of every entry, names as bytes."""
    entries = {}
    for name in os.listdir(os.fsencode(directory)):
        path = os.path.join(os.fsencode(directory), name)
        if os.path.islink(path):
            entries[name] = ("link", os.readlink(path))
        else:
            with open(path, "rb") as f:
                entries[name] = f.read()
    return entries


NUL_NAMES = ["victim\0.txt", b"victim\0.txt", "\0", "dir/\0/x"]


@pytest.mark.parametrize("name", NUL_NAMES)
@pytest.mark.parametrize("operation", ["save", "load"])
def test_a_nul_in_a_file_name_is_refused_like_open_does(name, operation, index, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "victim").write_bytes(b"kept\n")
    with pytest.raises(ValueError):
        open(name, "rb")
    before = contents(tmp_path)
    with pytest.raises(ValueError, match=r"^embedded null byte in the file name '.*\\x00"):
        getattr(index, operation)(name)
    assert contents(tmp_path) == before
    assert index.size() == 5 and index.nearest([5.0, 5.1])[0] == 4


NON_UTF8 = [b"caf\xe9.txt", b"\xff\xfe", b"half\xc3.txt", b"surrogate\xed\xa0\x80.txt"]


@pytest.mark.parametrize("name", NON_UTF8)
def test_bytes_names_are_used_as_bytes(name, index, tmp_path):
    path = os.path.join(os.fsencode(tmp_path), name)
    index.save(path)
    assert os.listdir(os.fsencode(tmp_path)) == [name]
    loaded = new_index()
    loaded.load(path)
    assert sorted(map(tuple, loaded.list())) == sorted(map(tuple, index.list()))


def full_device_link(directory, name):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    os.symlink(b"/dev/full", os.path.join(directory, name))
    return os.path.join(directory, name)


FAILURES_NAMING_THE_FILE = {  # id: (set-up giving the name, operation, message pattern)
    "read_a_directory": (lambda d, n: os.mkdir(os.path.join(d, n)) or os.path.join(d, n), "load",
                         r"^Could not read file '.*/dir\\xe9': Is a directory$"),
    "write_to_a_full_device": (full_device_link, "save",
                               r"^Could not write file '.*/dir\\xe9': No space left on device$"),
    "missing_file": (lambda d, n: os.path.join(d, n), "load", r"^Could not open file for reading\.$"),
}


@pytest.mark.parametrize("case", list(FAILURES_NAMING_THE_FILE))
def test_failures_with_a_name_that_is_not_utf8_raise_runtime_error(case, index, tmp_path):
    setup, operation, pattern = FAILURES_NAMING_THE_FILE[case]
    path = setup(os.fsencode(tmp_path), b"dir\xe9")
    with pytest.raises(RuntimeError, match=pattern):
        getattr(index, operation)(path)


LOOPS = {  # id: links to make, {name: target}; the first is saved to
    "to_itself": {"loop": "loop"},
    "two_links": {"a": "b", "b": "a"},
    "through_a_directory": {"c": "sub/c", "sub": "."},
}


@pytest.mark.parametrize("case", list(LOOPS))
def test_saving_onto_a_looping_link_fails_and_keeps_the_link(case, index, tmp_path):
    links = LOOPS[case]
    for name, target in links.items():
        os.symlink(target, tmp_path / name)
    before = contents(tmp_path)
    first = str(tmp_path / next(iter(links)))
    with pytest.raises(RuntimeError, match=r"^Could not open file for writing\.$"):
        index.save(first)
    with pytest.raises(RuntimeError, match=r"^Could not open file for reading\.$"):
        index.load(first)
    assert contents(tmp_path) == before, "the links stay and no temporary file is left"
    assert index.size() == 5


def test_a_chain_of_links_is_followed_to_the_file_it_names(index, tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink("real/index.txt", tmp_path / "first")
    os.symlink("first", tmp_path / "second")
    index.save(str(tmp_path / "second"))
    assert os.readlink(tmp_path / "second") == "first" and os.readlink(tmp_path / "first") == "real/index.txt"
    assert (tmp_path / "real" / "index.txt").read_bytes().startswith(b"GNAT parameters:\n")
    loaded = new_index()
    loaded.load(str(tmp_path / "second"))
    assert loaded.size() == 5
