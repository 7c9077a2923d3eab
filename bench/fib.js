// Recursive calls: the naive Fibonacci function.
function fib(n) {
  if (n < 2) return n;
  return fib(n - 1) + fib(n - 2);
}

function main() {
  for (let n = 27; n <= 32; n++) {
    console.log("fib(" + n + ") = " + fib(n));
  }
}

main();
