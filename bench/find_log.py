# Log processing with regular expressions: a synthetic web-server log
# (made with repetition, re.sub and %-formatting), split into lines, the
# fields of each line matched with groups, counts per status and method,
# and plain searches over lines and over the whole text.
import re


def makelog(n):
    methods = ["GET", "POST", "PUT", "DELETE", "GET", "GET", "HEAD"]
    paths = ["/index.html", "/api/users", "/api/orders", "/static/app.js", "/login", "/search"]
    statuses = [200, 200, 200, 304, 404, 500, 201, 200]
    agents = ["Mozilla/5.0 (X11; Linux x86_64)", "curl/8.1.2", "Mozilla/5.0 (Macintosh)", "Go-http-client/1.1"]
    seed = 7

    def line(m):
        nonlocal seed
        seed = (seed * 1103515245 + 12345) % 2147483648
        r = seed // 16
        return '%d.%d.%d.%d - - [%02d/Mar/2024:%02d:%02d:%02d +0000] "%s %s?id=%d HTTP/1.1" %d %d "%s"' % (
            10 + r % 200, r // 7 % 256, r // 11 % 256, r // 13 % 256, 1 + r % 28, r % 24, r // 3 % 60, r // 5 % 60,
            methods[r % 7], paths[r // 17 % 6], r % 100000, statuses[r // 19 % 8], r % 50000,
            agents[r // 23 % 4])

    return re.sub("L", line, "L\n" * n)


LINE = re.compile(r'(\d+\.\d+\.\d+\.\d+) \S+ \S+ \[[^\]]*\] "([A-Z]+) ([^ ?"]+)[^"]*" (\d+) (\d+)')
HOURS = re.compile(r":1\d:")


def scan(text):
    count = bytes_ = api = mozilla = 0
    bystatus, bymethod = {}, {}
    for line in text.split("\n"):
        if not line:
            continue
        m = LINE.match(line)
        if m:
            ip, method, path, status, size = m.groups()
            count += 1
            bystatus[status] = bystatus.get(status, 0) + 1
            bymethod[method] = bymethod.get(method, 0) + 1
            bytes_ += int(size)
            if path.find("/api/") != -1:
                api += 1
            if line.find("Mozilla") != -1:
                mozilla += 1
    errors, pos = 0, 0
    while True:
        s = text.find('" 500 ', pos)
        if s == -1:
            break
        errors += 1
        pos = s + 6
    hours, pos = 0, 0
    while True:
        m = HOURS.search(text, pos)
        if not m:
            break
        hours += 1
        pos = m.end()
    print("lines", count, "bytes", bytes_, "api", api, "mozilla", mozilla, "errors", errors, "hours", hours, sep="\t")
    for k in ["200", "201", "304", "404", "500"]:
        print(k, bystatus.get(k), sep="\t")
    for k in ["GET", "POST", "PUT", "DELETE", "HEAD"]:
        print(k, bymethod.get(k), sep="\t")


def main():
    text = makelog(200000)
    print("text", len(text), sep="\t")
    scan(text)


main()
