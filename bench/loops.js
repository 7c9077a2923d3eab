// Nested numeric loops with integer and float arithmetic.
function main() {
  let isum = 0, fsum = 0.0;
  for (let i = 1; i <= 3000; i++) {
    for (let j = 1; j <= 2000; j++) {
      isum = isum + (i * j) % 7 + (i ^ j) % 3;
      fsum = fsum + (j / i);
    }
  }
  console.log("integer sum: " + isum);
  console.log("float sum (truncated): " + Math.floor(fsum));
}

main();
