#!/usr/bin/env bash
# The Debian packages of the network tests (tests/zelk_dask/test_network.py): iproute2 for the hosts
# in network namespaces, vde2 for the delay on their links (this kernel has no netem). Installed only
# where apt-get can (root); elsewhere the tests skip and say why. Never fails the run.
set -uo pipefail
if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
    echo "network_packages.sh: not root or no apt-get; the network tests will skip" >&2
    exit 0
fi
if command -v ip >/dev/null && command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; then
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null && apt-get install -y -qq iproute2 vde2 >/dev/null ||
    echo "network_packages.sh: could not install iproute2 and vde2; the network tests will skip" >&2
exit 0
