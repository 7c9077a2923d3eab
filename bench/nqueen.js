// N queens: counts the placements of n queens on an n x n board by
// backtracking over arrays of used columns and diagonals.
function place(n, row, cols, diag1, diag2) {
  if (row > n) return 1;
  let count = 0;
  for (let c = 1; c <= n; c++) {
    const d1 = row + c, d2 = row - c + n;
    if (!cols[c] && !diag1[d1] && !diag2[d2]) {
      cols[c] = true; diag1[d1] = true; diag2[d2] = true;
      count = count + place(n, row + 1, cols, diag1, diag2);
      cols[c] = false; diag1[d1] = false; diag2[d2] = false;
    }
  }
  return count;
}

function queens(n) {
  const cols = new Array(n + 1).fill(false);
  const diag1 = new Array(2 * n + 1).fill(false);
  const diag2 = new Array(2 * n + 1).fill(false);
  return place(n, 1, cols, diag1, diag2);
}

function main() {
  for (let n = 6; n <= 12; n++) {
    console.log(n + " queens: " + queens(n) + " solutions");
  }
}

main();
