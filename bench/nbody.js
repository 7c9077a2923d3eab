// N-body: the planets of the outer solar system moved in small time steps
// (float arithmetic on the properties of a few objects), with the energy
// before and after.
const PI = 3.141592653589793;
const SOLAR_MASS = 4 * PI * PI;
const DAYS_PER_YEAR = 365.24;

function body(x, y, z, vx, vy, vz, mass) {
  return {x: x, y: y, z: z, vx: vx * DAYS_PER_YEAR, vy: vy * DAYS_PER_YEAR,
          vz: vz * DAYS_PER_YEAR, mass: mass * SOLAR_MASS};
}

function system() {
  return [
    body(0, 0, 0, 0, 0, 0, 1),
    body(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
         1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05,
         9.54791938424326609e-04),
    body(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
         -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05,
         2.85885980666130812e-04),
    body(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
         2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05,
         4.36624404335156298e-05),
    body(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
         2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05,
         5.15138902046611451e-05),
  ];
}

function offsetMomentum(bodies) {
  let px = 0.0, py = 0.0, pz = 0.0;
  for (const b of bodies) {
    px = px + b.vx * b.mass;
    py = py + b.vy * b.mass;
    pz = pz + b.vz * b.mass;
  }
  const sun = bodies[0];
  sun.vx = -px / SOLAR_MASS;
  sun.vy = -py / SOLAR_MASS;
  sun.vz = -pz / SOLAR_MASS;
}

function advance(bodies, n, dt) {
  const nb = bodies.length;
  for (let s = 0; s < n; s++) {
    for (let i = 0; i < nb; i++) {
      const bi = bodies[i];
      const bix = bi.x, biy = bi.y, biz = bi.z, bimass = bi.mass;
      let bivx = bi.vx, bivy = bi.vy, bivz = bi.vz;
      for (let j = i + 1; j < nb; j++) {
        const bj = bodies[j];
        const dx = bix - bj.x, dy = biy - bj.y, dz = biz - bj.z;
        const d2 = dx * dx + dy * dy + dz * dz;
        const mag = dt / (d2 * Math.sqrt(d2));
        let bm = bj.mass * mag;
        bivx = bivx - dx * bm;
        bivy = bivy - dy * bm;
        bivz = bivz - dz * bm;
        bm = bimass * mag;
        bj.vx = bj.vx + dx * bm;
        bj.vy = bj.vy + dy * bm;
        bj.vz = bj.vz + dz * bm;
      }
      bi.vx = bivx; bi.vy = bivy; bi.vz = bivz;
      bi.x = bix + dt * bivx;
      bi.y = biy + dt * bivy;
      bi.z = biz + dt * bivz;
    }
  }
}

function energy(bodies) {
  let e = 0.0;
  const nb = bodies.length;
  for (let i = 0; i < nb; i++) {
    const bi = bodies[i];
    e = e + 0.5 * bi.mass * (bi.vx * bi.vx + bi.vy * bi.vy + bi.vz * bi.vz);
    for (let j = i + 1; j < nb; j++) {
      const bj = bodies[j];
      const dx = bi.x - bj.x, dy = bi.y - bj.y, dz = bi.z - bj.z;
      e = e - bi.mass * bj.mass / Math.sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return e;
}

function main() {
  const bodies = system();
  offsetMomentum(bodies);
  console.log(energy(bodies).toFixed(9));
  advance(bodies, 200000, 0.01);
  console.log(energy(bodies).toFixed(9));
}

main();
