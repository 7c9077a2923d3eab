// String building: concatenation of short pieces, numbers converted to
// text, strings as object keys, and a longer string grown in steps.
function main() {
  let total = 0;
  for (let i = 1; i <= 1000000; i++) {
    const s = "item" + i + ":" + (i * 2) + ";";
    total = total + s.length;
  }
  console.log("pieces: " + total);

  const counts = {};
  for (let i = 1; i <= 1000000; i++) {
    const key = "k" + (i % 1000);
    counts[key] = (counts[key] || 0) + 1;
  }
  let distinct = 0;
  for (const k in counts) distinct = distinct + counts[k];
  console.log("keys: " + distinct + " " + counts["k7"]);

  let lines = 0;
  for (let r = 1; r <= 2000; r++) {
    let line = "";
    for (let c = 1; c <= 50; c++) line = line + c + ",";
    lines = lines + line.length;
  }
  console.log("lines: " + lines);
}

main();
