# The watch test's script for a network that stays down: a run from a list, connect time only,
# its notifications to a receiver on this namespace's loopback (the lab's own is behind the wire).
waitnew() {
  want=$(( $(grep -c -- "$1" watch.txt) + 1 )); i=0
  while [ "$(grep -c -- "$1" watch.txt)" -lt $want ]; do
    i=$((i + 1)); [ $i -gt "$2" ] && return 1; sleep 1
  done
}
printf '198.19.40.1:443\n198.19.40.2:443\n[2001:2::40:1]:443\n198.19.40.12:80\n' > list.txt
python3 -c '
import http.server
class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open("notes.txt", "ab") as f:
            f.write(body + b"\n")
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 8099), Receiver).serve_forever()' &
receiver=$!
: > watch.txt
quarlo -f list.txt -speedtest 0 -watch 5s -watch-full 15s -notify http://127.0.0.1:8099/ >> watch.txt 2>&1 &
pid=$!
waitnew 开始监视 60 || { kill $pid $receiver; exit 1; }
echo "== down ==" >> watch.txt
quarlo-lab-tool alter "$LAB_STATE" down
waitnew 已经很久没有IP通过检测 120
quarlo-lab-tool alter "$LAB_STATE" up
echo "== up ==" >> watch.txt
waitnew 检查正常 60
kill -TERM $pid
wait $pid; echo $? > status
kill $receiver
