# Line-oriented file I/O: write 2 million lines of three fields, read them
# back line by line and sum the numeric second field.  The file is a
# temporary one, removed at the end.
import os
import tempfile

N = 2000000


def produce(path):
    with open(path, "w") as f:
        for i in range(1, N + 1):
            f.write(f"{i} {(i * 7919) % 100003} item\n")


def consume(path):
    lines = 0
    total = 0
    with open(path) as f:
        for line in f:
            lines += 1
            total += int(line.split(None, 2)[1])
    return lines, total


def main():
    fd, path = tempfile.mkstemp()
    os.close(fd)
    produce(path)
    lines, total = consume(path)
    os.remove(path)
    print("lines: " + str(lines) + " sum: " + str(total))


main()
