#!/bin/bash
# Starts the daemon of BUILD_DIR with a throw-away configuration, mints a stat capability with
# ovk-fmctl and runs op_roundtrip_bench (floor and socket round trip) for CLIENTS (default "1 2")
# and N requests (default 1000). Run as root under tests/support/hermetic:
#   tests/support/hermetic bench/service/privdrop/socket_bench.sh build-release
set -e
B=${1:?usage: socket_bench.sh BUILD_DIR (release, static)}
D=$(mktemp -d /tmp/ovk-pb.XXXXXX); chmod 755 $D
mkdir -p $D/homes/fmalice $D/cache; chown 60001:60001 $D/homes/fmalice; chmod 711 $D/homes/fmalice
echo "bench-key-material-0123456789abcdefghijklmnopqrstuv" > $D/key; chmod 600 $D/key
cat > $D/fm.conf <<CONF
{"socket_path":"$D/fm.sock","socket_group":"ovkfmsock","socket_mode":"0660","worker_timeout_seconds":30,"cache_root":"$D/cache","capability_key_path":"$D/key","log_level":"error","allowed_home_prefixes":["$D/homes"]}
CONF
$B/src/cmd/ovk-filemanagerd/ovk-filemanagerd -config $D/fm.conf 2>$D/log &
DP=$!
for i in $(seq 100); do [ -S $D/fm.sock ] && break; sleep 0.05; done
TOKEN=$($B/src/cmd/ovk-fmctl/ovk-fmctl mint --key $D/key --account fmalice --uid 60001 --gid 60001 --root $D/homes/fmalice --ops stat --ttl 120)
for C in ${CLIENTS:-1 2}; do
OVK_BENCH_SOCKET=$D/fm.sock OVK_BENCH_CAPABILITY=$TOKEN OVK_BENCH_CLIENTS=$C OVK_BENCH_REQUESTS=${N:-1000} \
  $B/bench/service/privdrop/op_roundtrip_bench 2>&1 | grep -E "^BM_"
done
kill $DP; wait $DP || true
cat $D/log | head -5
rm -rf $D
