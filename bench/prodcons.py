# Producer and consumer: values go both ways through generator.send.  The
# consumer generator takes each item and answers with its running
# checksum, which the producer folds into the next item.
def consumer():
    acc = 0
    item = yield acc
    while item is not None:
        acc = (acc * 31 + item) % 1000003
        item = yield acc
    return acc


def main():
    co = consumer()
    acc = co.send(None)  # runs up to the first yield
    x = 1
    for i in range(1, 5000001):
        acc = co.send(x)
        x = (x + acc) % 9973 + i % 7
    try:
        co.send(None)
    except StopIteration as stop:
        final = stop.value
    print("checksum: " + str(acc) + " final: " + str(final) + " last item: " + str(x))


main()
