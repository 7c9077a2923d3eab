// A string-keyed map with computed keys: word counts of pseudo-random
// words "w<number>", then lookups of present and absent words.
function main() {
  const counts = new Map();
  let x = 42;
  for (let i = 1; i <= 1000000; i++) {
    x = x * 16807 % 2147483647;
    const key = "w" + x % 40000;
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  let distinct = 0, most = 0;
  for (const v of counts.values()) {
    distinct = distinct + 1;
    if (v > most) most = v;
  }
  let hits = 0, sum = 0;
  for (let i = 1; i <= 1000000; i++) {
    const v = counts.get("w" + i % 80000);
    if (v) {
      hits = hits + 1;
      sum = sum + v;
    }
  }
  console.log("distinct: " + distinct + " most: " + most + " hits: " + hits + " sum: " + sum);
}

main();
