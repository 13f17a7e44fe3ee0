#!/bin/bash
# Writes OrvintaMacTunnel/main/orvinta-tunnel.order: the functions that
# orvinta-tunnel runs in a tunnel run, gathered by running the end-to-end
# bench (one start and one flow per protocol) with the program under
# callgrind. Needs root, valgrind, python3 and a built bench tree:
#   cmake --preset bench && cmake --build --preset bench --target orvinta-e2e-bench
#   OrvintaMacTunnel/bench/order-file.sh [build/bench]
# Then rebuild orvinta-tunnel, which links in that order.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source_root/build/bench}" && pwd)
program=$build/OrvintaMacTunnel/orvinta-tunnel
bench=$build/OrvintaMacTunnel/bench/orvinta-e2e-bench
order=$source_root/OrvintaMacTunnel/main/orvinta-tunnel.order
for tool in valgrind python3 objcopy; do
  command -v $tool > /dev/null || { echo "order-file.sh: needs $tool" >&2; exit 1; }
done
[ -x "$program" ] && [ -x "$bench" ] || { echo "order-file.sh: build orvinta-e2e-bench in $build first" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
cp -p "$program" "$work/orvinta-tunnel.built"
# The tunnel service starts the program it finds in the tree: for these runs,
# a script that runs a copy (without the debugging information valgrind
# cannot read) under callgrind. The built program comes back however this ends.
restore() { cp -p "$work/orvinta-tunnel.built" "$program"; rm -rf "$work"; }
trap restore EXIT
objcopy --strip-debug "$program" "$work/orvinta-tunnel"
mkdir "$work/profiles"
chmod 777 "$work/profiles"
for protocol in wireguard orvinta_hush openvpn; do
  cat > "$program" <<EOF
#!/bin/sh
exec valgrind -q --tool=callgrind --demangle=no --dump-line=no --callgrind-out-file=$work/profiles/$protocol.\$\$ $work/orvinta-tunnel
EOF
  chmod 755 "$program"
  "$bench" --runs 1 --seconds 3 --flows 1 --no-engine "$protocol" > "$work/$protocol.log" 2>&1 ||
    { cat "$work/$protocol.log" >&2; exit 1; }
done

python3 - "$work/orvinta-tunnel" "$order" "$work"/profiles/* <<'EOF'
import re, sys
program, order, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]
runs = {}  # protocol -> names of the program's functions it ran
for path in profiles:
    protocol = path.rsplit('/', 1)[1].split('.')[0]
    names = runs.setdefault(protocol, set())
    objects, functions, current, called = {}, {}, None, None
    for line in open(path, errors='replace'):
        m = re.match(r'^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$', line.rstrip('\n'))
        if not m:
            continue
        kind, key, name = m.groups()
        if kind in ('ob', 'cob'):
            if name is not None:
                objects[key] = name
            if kind == 'ob':
                current, called = objects.get(key), None
            else:
                called = objects.get(key)
            continue
        if name is not None:
            functions[key] = name
        owner = called if kind == 'cfn' and called else current
        if kind == 'cfn':
            called = None
        if owner == program:
            name = re.sub(r"'\d+$", '', functions[key])
            if not name.startswith('(') and not name.startswith('0x'):
                names.add(name)
every = set.intersection(*runs.values())
datagram = (runs.get('wireguard', set()) | runs.get('orvinta_hush', set())) - every
rest = set.union(*runs.values()) - every - datagram
with open(order, 'w') as out:
    out.write('''# The functions orvinta-tunnel runs in a tunnel run (start, flows, stop), in
# link order: first those every protocol runs, then WireGuard's and
# Hushveil's, then OpenVPN's. The linker puts them side by side at the start
# of the text, so a run touches few pages of the program's code; a name that
# no longer exists is skipped. Written by OrvintaMacTunnel/bench/order-file.sh.
''')
    for group in (every, datagram, rest):
        out.write(''.join(name + '\n' for name in sorted(group)))
print(f'{order}: {len(every)} functions of every protocol, {len(datagram)} of WireGuard and Hushveil, '
      f'{len(rest)} of OpenVPN')
EOF
