# Sourced by the scripts that need a given CPython: find_python VERSION prints the
# path of a CPython VERSION (for example 3.13) and returns 0, or prints nothing and
# returns 1. It asks pyenv first (the version itself, then any VERSION.x it has
# installed, newest first), then looks for pythonVERSION on PATH.
find_python() {
    local version="$1" prefix installed
    if command -v pyenv >/dev/null 2>&1; then
        prefix="$(pyenv prefix "$version" 2>/dev/null | head -n 1 || true)"
        if [ -n "$prefix" ] && [ -x "$prefix/bin/python$version" ]; then
            echo "$prefix/bin/python$version"
            return 0
        fi
        for installed in $(pyenv versions --bare 2>/dev/null | grep -E "^${version//./\\.}(\.|$)" | sort -V -r); do
            prefix="$(pyenv root)/versions/$installed"
            if [ -x "$prefix/bin/python$version" ]; then
                echo "$prefix/bin/python$version"
                return 0
            fi
        done
    fi
    if command -v "python$version" >/dev/null 2>&1; then
        command -v "python$version"
        return 0
    fi
    return 1
}
