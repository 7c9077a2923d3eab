// Table access: arrays (a sieve, then reads and writes by index) and
// string-keyed properties of records (objects).
function main() {
  const N = 2000000;
  const sieve = [];
  for (let i = 1; i <= N; i++) sieve[i] = true;
  sieve[1] = false;
  let i = 2;
  while (i * i <= N) {
    if (sieve[i]) {
      for (let j = i * i; j <= N; j += i) sieve[j] = false;
    }
    i = i + 1;
  }
  let count = 0;
  for (let k = 1; k <= N; k++) {
    if (sieve[k]) count = count + 1;
  }
  console.log("primes below " + N + ": " + count);

  const arr = [];
  for (let k = 1; k <= 1000000; k++) arr.push(k * 3);
  let sum = 0;
  for (let k = 0; k < arr.length; k++) sum = sum + arr[k];
  for (let k = 0; k < arr.length - 1; k++) arr[k] = arr[k + 1] - arr[k];
  console.log("array: " + arr.length + " " + sum + " " + arr[0]);

  const rec = {alpha: 1, beta: 2, gamma: 3, delta: 4};
  for (let k = 1; k <= 2000000; k++) {
    rec.alpha = rec.beta + rec.gamma;
    rec.beta = rec.gamma + k % 5;
    rec.gamma = rec.delta - rec.alpha % 7;
    rec.delta = rec.delta + 1;
  }
  console.log("fields: " + rec.alpha + " " + rec.beta + " " + rec.gamma + " " + rec.delta);
}

main();
