// Sorting: a quicksort written in the language over an array of integers,
// then the library's sort on records ordered by a property through a
// comparison function, and on strings in their natural order.
function quicksort(a, lo, hi) {
  while (lo < hi) {
    const p = a[Math.floor((lo + hi) / 2)];
    let i = lo, j = hi;
    while (i <= j) {
      while (a[i] < p) i = i + 1;
      while (a[j] > p) j = j - 1;
      if (i <= j) {
        const t = a[i]; a[i] = a[j]; a[j] = t;
        i = i + 1;
        j = j - 1;
      }
    }
    if (j - lo < hi - i) {
      quicksort(a, lo, j);
      lo = i;
    } else {
      quicksort(a, i, hi);
      hi = j;
    }
  }
}

function main() {
  const n = 200000;
  let x = 1;
  const a = new Array(n + 1).fill(0), recs = [], words = [];
  for (let i = 1; i <= n; i++) {
    x = x * 16807 % 2147483647;
    a[i] = x % 1000000;
    recs.push({key: x, id: i});
    words.push("w" + x);
  }
  quicksort(a, 1, n);
  let ok = true;
  for (let i = 2; i <= n; i++) {
    if (a[i - 1] > a[i]) ok = false;
  }
  console.log("quicksort: " + ok + " " + a[1] + " " + a[Math.floor(n / 2)] + " " + a[n]);
  recs.sort((r, s) => r.key - s.key);
  let sum = 0;
  for (let i = 0; i < n; i += 1000) sum = sum + recs[i].id;
  console.log("records: " + recs[0].id + " " + recs[n - 1].id + " " + sum);
  words.sort();
  console.log("words: " + words[0] + " " + words[n / 2 - 1] + " " + words[n - 1]);
}

main();
