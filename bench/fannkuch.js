// Fannkuch: for every permutation of 1..n (generated in the usual rotating
// order), count the prefix reversals needed until 1 comes first; report a
// checksum and the largest count.  Arrays read, written and copied.
function fannkuch(n) {
  const perm = new Array(n + 1).fill(0);
  const perm1 = new Array(n + 1).fill(0);
  const count = new Array(n + 1).fill(0);
  for (let i = 1; i <= n; i++) perm1[i] = i - 1;
  let maxflips = 0, checksum = 0, permcount = 0;
  let r = n;
  while (true) {
    while (r !== 1) {
      count[r] = r;
      r = r - 1;
    }
    for (let i = 1; i <= n; i++) perm[i] = perm1[i];
    let flips = 0;
    let k = perm[1];
    while (k !== 0) {
      let i = 1, j = k + 1;
      while (i < j) {
        const t = perm[i]; perm[i] = perm[j]; perm[j] = t;
        i = i + 1;
        j = j - 1;
      }
      flips = flips + 1;
      k = perm[1];
    }
    if (flips > maxflips) maxflips = flips;
    if (permcount % 2 === 0) checksum = checksum + flips;
    else checksum = checksum - flips;
    while (true) {
      if (r === n) return [checksum, maxflips];
      const perm0 = perm1[1];
      for (let i = 1; i <= r; i++) perm1[i] = perm1[i + 1];
      perm1[r + 1] = perm0;
      count[r + 1] = count[r + 1] - 1;
      if (count[r + 1] > 0) break;
      r = r + 1;
    }
    permcount = permcount + 1;
  }
}

function main() {
  const n = 9;
  const [checksum, maxflips] = fannkuch(n);
  console.log(String(checksum));
  console.log("Pfannkuchen(" + n + ") = " + maxflips);
}

main();
