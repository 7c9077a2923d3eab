// Matrix multiplication: two n x n float matrices stored as arrays of rows,
// multiplied with the naive triple loop (row of the result and row of the
// left operand kept in locals), and a checksum of the product.
function matrix(n, seed) {
  const m = [];
  for (let i = 1; i <= n; i++) {
    const row = [];
    for (let j = 1; j <= n; j++) row.push(((i * seed + j * 7) % 23 - 11) / 8);
    m.push(row);
  }
  return m;
}

function mul(a, b, n) {
  const c = [];
  for (let i = 0; i < n; i++) {
    const ci = new Array(n).fill(0.0), ai = a[i];
    for (let k = 0; k < n; k++) {
      const aik = ai[k], bk = b[k];
      for (let j = 0; j < n; j++) ci[j] = ci[j] + aik * bk[j];
    }
    c.push(ci);
  }
  return c;
}

function main() {
  const n = 200;
  const a = matrix(n, 3), b = matrix(n, 5);
  const c = mul(mul(a, b, n), a, n);
  let sum = 0.0;
  for (let i = 1; i <= n; i++) {
    const ci = c[i - 1];
    for (let j = 1; j <= n; j++) sum = sum + ci[j - 1] * ((i + j) % 3 - 1);
  }
  console.log("checksum: " + sum.toFixed(6));
  console.log("corner: " + c[0][0].toFixed(6) + " " + c[n - 1][n - 1].toFixed(6));
}

main();
