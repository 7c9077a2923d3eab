// Generators: a generator function yields ten million values one at a time
// to the for-of loop that consumes them.
function* range(n) {
  for (let i = 1; i <= n; i++) yield i;
}

function main() {
  let count = 0, sum = 0;
  for (const v of range(10000000)) {
    count = count + 1;
    sum = sum + v % 1000;
  }
  console.log("values: " + count + " sum: " + sum);
}

main();
