# Method calls through classes: a class-style object model with one level
# of inheritance.
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def add(self, other):
        return Point(self.x + other.x, self.y + other.y)

    def dot(self, other):
        return self.x * other.x + self.y * other.y


class Point3(Point):
    def __init__(self, x, y, z):
        Point.__init__(self, x, y)
        self.z = z

    def dot(self, other):
        return Point.dot(self, other) + self.z * other.z

    def scale(self, k):
        self.x = self.x * k
        self.y = self.y * k
        self.z = self.z * k
        return self


def main():
    acc = Point(0, 0)
    d = 0
    for i in range(1, 700001):
        p = Point(i % 10, i % 7)
        acc = acc.add(p)
        d = d + acc.dot(p) % 1000
    print("2d: " + str(acc.x) + " " + str(acc.y) + " " + str(d))

    q = Point3(1, 2, 3)
    s = 0
    for i in range(1, 700001):
        r = Point3(i % 5, i % 3, i % 2)
        r.scale(2)
        s = s + q.dot(r) + r.dot(q) % 10
    print("3d: " + str(s))


main()
