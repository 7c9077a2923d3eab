// Spectral norm: the largest singular value of an infinite matrix by the
// power method, with matrix-vector products over float arrays.
function A(i, j) {
  const ij = i + j - 1;
  return 1.0 / (ij * (ij - 1) * 0.5 + i);
}

function Av(x, y, n) {
  for (let i = 1; i <= n; i++) {
    let a = 0.0;
    for (let j = 1; j <= n; j++) a = a + x[j] * A(i, j);
    y[i] = a;
  }
}

function Atv(x, y, n) {
  for (let i = 1; i <= n; i++) {
    let a = 0.0;
    for (let j = 1; j <= n; j++) a = a + x[j] * A(j, i);
    y[i] = a;
  }
}

function AtAv(x, y, t, n) {
  Av(x, t, n);
  Atv(t, y, n);
}

function main() {
  const n = 400;
  const u = new Array(n + 1).fill(1.0);
  const v = new Array(n + 1).fill(0.0);
  const t = new Array(n + 1).fill(0.0);
  for (let k = 0; k < 10; k++) {
    AtAv(u, v, t, n);
    AtAv(v, u, t, n);
  }
  let vBv = 0.0, vv = 0.0;
  for (let i = 1; i <= n; i++) {
    const ui = u[i], vi = v[i];
    vBv = vBv + ui * vi;
    vv = vv + vi * vi;
  }
  console.log(Math.sqrt(vBv / vv).toFixed(9));
}

main();
