# shellcheck shell=bash
# Shared by the benchmark scripts, which source it.

# The [wx] table of a benchmarked service: made-up account settings, and every platform and
# user-service address a closed loopback port, since no benchmark calls them.
bench_wx_table() {
  cat <<'CONF'
[wx]
appid = "wx0123456789abcdef"
secret = "0123456789abcdef0123456789abcdef"
token = "bench-token"
aes_key = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"
qrcode_url = "http://127.0.0.1:9/cgi-bin/showqrcode"
binding_url = "http://127.0.0.1:9/userwxopenid/binding"
api_url = "http://127.0.0.1:9"
CONF
}
