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

# The means of two lists of figures (each a space-separated word) and the largest distance of
# a figure from its list's mean, in percent: "MEAN_A MEAN_B SPREAD".
bench_means_and_spread() {
  python3 - "$1" "$2" <<'PY'
import sys
a = [float(v) for v in sys.argv[1].split()]
b = [float(v) for v in sys.argv[2].split()]
mean = lambda xs: sum(xs) / len(xs)
spread = max(abs(x / mean(xs) - 1) for xs in (a, b) for x in xs)
print("%.0f %.0f %.0f" % (mean(a), mean(b), spread * 100))
PY
}
