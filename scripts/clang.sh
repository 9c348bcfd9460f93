# Sourced by the sanitizer and fuzzing scripts: makes sure clang and its sanitizer and
# libFuzzer runtimes are installed (from Debian's packages when missing) and sets
# ASAN_RUNTIME to the shared AddressSanitizer runtime.

asan_runtime_path() {
    local path
    path="$(clang -print-file-name=libclang_rt.asan-x86_64.so 2>/dev/null || true)"
    # Unknown files come back as the bare name.
    case "$path" in
        /*) [ -f "$path" ] && echo "$path" ;;
    esac
}

fuzzer_runtime_present() {
    local path
    path="$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)"
    case "$path" in
        /*) [ -f "$path" ] ;;
        *) return 1 ;;
    esac
}

if ! command -v clang++ >/dev/null 2>&1 || [ -z "$(asan_runtime_path)" ] || ! fuzzer_runtime_present; then
    echo "installing clang and its runtimes from Debian's packages" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null
fi

ASAN_RUNTIME="$(asan_runtime_path)"
if [ -z "$ASAN_RUNTIME" ]; then
    echo "error: clang's shared AddressSanitizer runtime was not found after installing it" >&2
    exit 1
fi
