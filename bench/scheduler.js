// A task scheduler simulation with class-style objects: three kinds of task
// share a base class (batch tasks two levels down), and a scheduler object
// runs them round-robin from a ring buffer.  Method calls and property
// reads and writes on every step.
class Task {
  constructor(id, prio, quota) {
    this.id = id;
    this.prio = prio;
    this.quota = quota;
    this.runs = 0;
    this.work = 0;
    this.wakeup = 0;
  }
  ready(tick) {
    return this.wakeup <= tick;
  }
  done() {
    return this.runs >= this.quota;
  }
  step(tick) {
    this.runs = this.runs + 1;
    this.work = this.work + this.prio;
    return this.done();
  }
}

class CpuTask extends Task {
  constructor(id, prio, quota, burst) {
    super(id, prio, quota);
    this.burst = burst;
  }
  step(tick) {
    this.runs = this.runs + 1;
    this.work = this.work + this.burst * this.prio;
    return this.done();
  }
}

class IoTask extends Task {
  constructor(id, prio, quota, delay) {
    super(id, prio, quota);
    this.delay = delay;
  }
  step(tick) {
    this.runs = this.runs + 1;
    this.wakeup = tick + this.delay;
    this.work = this.work + 1;
    return this.done();
  }
}

class BatchTask extends CpuTask {
  ready(tick) {
    return tick % 3 !== 0 && Task.prototype.ready.call(this, tick);
  }
}

class Scheduler {
  constructor(capacity) {
    this.ring = new Array(capacity).fill(false);
    this.capacity = capacity;
    this.head = 0;
    this.count = 0;
    this.tick = 0;
    this.finished = 0;
    this.total = 0;
    this.idle = 0;
  }
  push(task) {
    const slot = (this.head + this.count) % this.capacity;
    this.ring[slot] = task;
    this.count = this.count + 1;
  }
  pop() {
    const task = this.ring[this.head];
    this.head = (this.head + 1) % this.capacity;
    this.count = this.count - 1;
    return task;
  }
  run() {
    while (this.count > 0) {
      const tick = this.tick + 1;
      this.tick = tick;
      const task = this.pop();
      if (task.ready(tick)) {
        if (task.step(tick)) {
          this.finished = this.finished + 1;
          this.total = this.total + task.work;
        } else {
          this.push(task);
        }
      } else {
        this.idle = this.idle + 1;
        this.push(task);
      }
    }
  }
}

function main() {
  const n = 1000;
  const s = new Scheduler(n);
  for (let id = 1; id <= n; id++) {
    const kind = id % 4;
    const quota = 1000 + id % 50;
    if (kind === 0) s.push(new Task(id, id % 5 + 1, quota));
    else if (kind === 1) s.push(new CpuTask(id, id % 3 + 1, quota, id % 7 + 1));
    else if (kind === 2) s.push(new IoTask(id, 1, quota, id % 11 + 1));
    else s.push(new BatchTask(id, 2, quota, id % 5 + 1));
  }
  s.run();
  console.log("ticks: " + s.tick + " finished: " + s.finished + " idle: " + s.idle +
              " work: " + s.total);
}

main();
