# A task scheduler simulation with class-style objects: three kinds of task
# share a base class (batch tasks two levels down), and a scheduler object
# runs them round-robin from a ring buffer.  Method calls and attribute
# reads and writes on every step.
class Task:
    def __init__(self, id, prio, quota):
        self.id = id
        self.prio = prio
        self.quota = quota
        self.runs = 0
        self.work = 0
        self.wakeup = 0

    def ready(self, tick):
        return self.wakeup <= tick

    def done(self):
        return self.runs >= self.quota

    def step(self, tick):
        self.runs = self.runs + 1
        self.work = self.work + self.prio
        return self.done()


class CpuTask(Task):
    def __init__(self, id, prio, quota, burst):
        Task.__init__(self, id, prio, quota)
        self.burst = burst

    def step(self, tick):
        self.runs = self.runs + 1
        self.work = self.work + self.burst * self.prio
        return self.done()


class IoTask(Task):
    def __init__(self, id, prio, quota, delay):
        Task.__init__(self, id, prio, quota)
        self.delay = delay

    def step(self, tick):
        self.runs = self.runs + 1
        self.wakeup = tick + self.delay
        self.work = self.work + 1
        return self.done()


class BatchTask(CpuTask):
    def ready(self, tick):
        return tick % 3 != 0 and Task.ready(self, tick)


class Scheduler:
    def __init__(self, capacity):
        self.ring = [False] * capacity
        self.capacity = capacity
        self.head = 0
        self.count = 0
        self.tick = 0
        self.finished = 0
        self.total = 0
        self.idle = 0

    def push(self, task):
        slot = (self.head + self.count) % self.capacity
        self.ring[slot] = task
        self.count = self.count + 1

    def pop(self):
        task = self.ring[self.head]
        self.head = (self.head + 1) % self.capacity
        self.count = self.count - 1
        return task

    def run(self):
        while self.count > 0:
            tick = self.tick + 1
            self.tick = tick
            task = self.pop()
            if task.ready(tick):
                if task.step(tick):
                    self.finished = self.finished + 1
                    self.total = self.total + task.work
                else:
                    self.push(task)
            else:
                self.idle = self.idle + 1
                self.push(task)


def main():
    n = 1000
    s = Scheduler(n)
    for id in range(1, n + 1):
        kind = id % 4
        quota = 1000 + id % 50
        if kind == 0:
            s.push(Task(id, id % 5 + 1, quota))
        elif kind == 1:
            s.push(CpuTask(id, id % 3 + 1, quota, id % 7 + 1))
        elif kind == 2:
            s.push(IoTask(id, 1, quota, id % 11 + 1))
        else:
            s.push(BatchTask(id, 2, quota, id % 5 + 1))
    s.run()
    print("ticks: " + str(s.tick) + " finished: " + str(s.finished) + " idle: " + str(s.idle) +
          " work: " + str(s.total))


main()
