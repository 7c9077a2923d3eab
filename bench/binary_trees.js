// Binary trees (GC-heavy): allocate and walk many short-lived complete
// binary trees next to one long-lived tree.
function bottomUpTree(depth) {
  if (depth > 0) {
    depth = depth - 1;
    return [bottomUpTree(depth), bottomUpTree(depth)];
  }
  return [];
}

function itemCheck(tree) {
  if (tree.length) return 1 + itemCheck(tree[0]) + itemCheck(tree[1]);
  return 1;
}

function main(n) {
  const mindepth = 4;
  let maxdepth = mindepth + 2;
  if (maxdepth < n) maxdepth = n;

  const stretch = maxdepth + 1;
  console.log("stretch tree of depth " + stretch + "\t check: " + itemCheck(bottomUpTree(stretch)));

  const longLived = bottomUpTree(maxdepth);

  for (let depth = mindepth; depth <= maxdepth; depth += 2) {
    const iterations = 1 << (maxdepth - depth + mindepth);
    let check = 0;
    for (let i = 1; i <= iterations; i++) check = check + itemCheck(bottomUpTree(depth));
    console.log(iterations + "\t trees of depth " + depth + "\t check: " + check);
  }

  console.log("long lived tree of depth " + maxdepth + "\t check: " + itemCheck(longLived));
}

main(14);
