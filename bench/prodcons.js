// Producer and consumer: values go both ways through the generator's next.
// The consumer generator takes each item and answers with its running
// checksum, which the producer folds into the next item.
function* consumer() {
  let acc = 0;
  let item = yield acc;
  while (item !== null) {
    acc = (acc * 31 + item) % 1000003;
    item = yield acc;
  }
  return acc;
}

function main() {
  const co = consumer();
  let acc = co.next().value; // runs up to the first yield
  let x = 1;
  for (let i = 1; i <= 5000000; i++) {
    acc = co.next(x).value;
    x = (x + acc) % 9973 + i % 7;
  }
  const final = co.next(null).value;
  console.log("checksum: " + acc + " final: " + final + " last item: " + x);
}

main();
