// Method calls through classes: a class-style object model with one level
// of inheritance.
class Point {
  constructor(x, y) {
    this.x = x;
    this.y = y;
  }
  add(other) {
    return new Point(this.x + other.x, this.y + other.y);
  }
  dot(other) {
    return this.x * other.x + this.y * other.y;
  }
}

class Point3 extends Point {
  constructor(x, y, z) {
    super(x, y);
    this.z = z;
  }
  dot(other) {
    return Point.prototype.dot.call(this, other) + this.z * other.z;
  }
  scale(k) {
    this.x = this.x * k;
    this.y = this.y * k;
    this.z = this.z * k;
    return this;
  }
}

function main() {
  let acc = new Point(0, 0);
  let d = 0;
  for (let i = 1; i <= 700000; i++) {
    const p = new Point(i % 10, i % 7);
    acc = acc.add(p);
    d = d + acc.dot(p) % 1000;
  }
  console.log("2d: " + acc.x + " " + acc.y + " " + d);

  const q = new Point3(1, 2, 3);
  let s = 0;
  for (let i = 1; i <= 700000; i++) {
    const r = new Point3(i % 5, i % 3, i % 2);
    r.scale(2);
    s = s + q.dot(r) + r.dot(q) % 10;
  }
  console.log("3d: " + s);
}

main();
