# Building strings from many small pieces: an HTML-like list appended piece
# by piece to a buffer and joined once, rows built by concatenation, and a
# CSV text from numbers.
names = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"]


def render(n):
    parts = []
    for i in range(1, n + 1):
        parts.append("<li id=\"")
        parts.append(str(i))
        parts.append("\" class=\"")
        parts.append(names[i % 7])
        parts.append("\">")
        parts.append(str(i * 3))
        parts.append("</li>\n")
    return "".join(parts)


def rows(n):
    out = []
    for i in range(1, n + 1):
        out.append(names[i % 7] + "=" + str(i) + ";" + str(i % 13) + "," + str(i % 101))
    return "\n".join(out)


def main():
    doc = render(300000)
    text = rows(300000)
    print("doc: " + str(len(doc)) + " " + doc[0:38])
    print("rows: " + str(len(text)) + " " + text[-16:])


main()
