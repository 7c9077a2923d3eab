// Closures: creation, calls through upvalues, shared mutable upvalues.
function makeAdder(k) {
  return function (x) { return x + k; };
}

function makeCounter() {
  let count = 0;
  function inc(by) { count = count + by; return count; }
  function get() { return count; }
  return [inc, get];
}

function compose(f, g) { return function (x) { return f(g(x)); }; }

function main() {
  let total = 0;
  for (let i = 1; i <= 1000000; i++) {
    const add = makeAdder(i % 100);
    total = total + add(i);
  }
  console.log("adders: " + total);

  const [inc, get] = makeCounter();
  for (let i = 1; i <= 3000000; i++) inc(i % 3);
  console.log("counter: " + get());

  const double = function (x) { return x * 2; };
  const succ = function (x) { return x + 1; };
  const h = compose(double, compose(succ, double));
  let acc = 0;
  for (let i = 1; i <= 1000000; i++) acc = acc + h(i) % 1000;
  console.log("composed: " + acc);
}

main();
