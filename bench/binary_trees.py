# Binary trees (GC-heavy): allocate and walk many short-lived complete
# binary trees next to one long-lived tree.
def bottom_up_tree(depth):
    if depth > 0:
        depth = depth - 1
        return [bottom_up_tree(depth), bottom_up_tree(depth)]
    return []


def item_check(tree):
    if tree:
        return 1 + item_check(tree[0]) + item_check(tree[1])
    return 1


def main(n):
    mindepth = 4
    maxdepth = mindepth + 2
    if maxdepth < n:
        maxdepth = n

    stretch = maxdepth + 1
    print("stretch tree of depth " + str(stretch) + "\t check: " + str(item_check(bottom_up_tree(stretch))))

    long_lived = bottom_up_tree(maxdepth)

    for depth in range(mindepth, maxdepth + 1, 2):
        iterations = 1 << (maxdepth - depth + mindepth)
        check = 0
        for i in range(1, iterations + 1):
            check = check + item_check(bottom_up_tree(depth))
        print(str(iterations) + "\t trees of depth " + str(depth) + "\t check: " + str(check))

    print("long lived tree of depth " + str(maxdepth) + "\t check: " + str(item_check(long_lived)))


main(14)
