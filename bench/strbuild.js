// Building strings from many small pieces: an HTML-like list appended piece
// by piece to a buffer and joined once, rows built by concatenation, and a
// CSV text from numbers.
const names = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"];

function render(n) {
  const parts = [];
  for (let i = 1; i <= n; i++) {
    parts.push("<li id=\"");
    parts.push(String(i));
    parts.push("\" class=\"");
    parts.push(names[i % 7]);
    parts.push("\">");
    parts.push(String(i * 3));
    parts.push("</li>\n");
  }
  return parts.join("");
}

function rows(n) {
  const out = [];
  for (let i = 1; i <= n; i++) {
    out.push(names[i % 7] + "=" + i + ";" + i % 13 + "," + i % 101);
  }
  return out.join("\n");
}

function main() {
  const doc = render(300000);
  const text = rows(300000);
  console.log("doc: " + doc.length + " " + doc.slice(0, 38));
  console.log("rows: " + text.length + " " + text.slice(-16));
}

main();
