// C++ classes as userdata types: constructors, methods, properties,
// metamethods, the kivL_checkudata-style checks and their messages, and
// the object's lifetime (destroyed by "__gc" or "__close", exactly once).
#include <memory>

#include "host.h"

namespace {

struct Point {
  double x = 0, y = 0;
  Point(double a, double b) : x(a), y(b) {}
  void move(double dx, double dy) {
    x += dx;
    y += dy;
  }
  double norm2() const { return x * x + y * y; }
  Point plus(const Point &o) const { return Point(x + o.x, y + o.y); }
  // Returns a reference so that the tests can see whether a bound method hands back the same
  // object or a copy.
  Point &self() { return *this; }
};

// A counted object with a read-only id, a getter/setter pair and a throwing
// constructor.
struct Thing {
  // Built before the constructor body runs. If the body throws, C++ still destroys this member,
  // though ~Thing never runs, and the counters show it.
  Tracked t;
  // Being const, it is bound as a property that scripts can read but not assign.
  const int id;
  std::string name;
  explicit Thing(int i, std::string n = "thing") : t(i), id(i), name(std::move(n)) {
    if (i < 0) throw std::invalid_argument("negative id");
  }
  const std::string &getName() const { return name; }
  void setName(const std::string &n) { name = n; }
};

struct Other {};

// Registers the three classes anew for each test. Scripts reach Point and Thing through globals;
// Other has no global.
class ClassTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    auto &s = state();
    // The chain ends in table(), whose result becomes the global Point. Scripts find new and
    // origin there, while methods, properties and metamethods act on the objects.
    s["Point"] = s.new_class<Point>("Point")
                     .constructor<double, double>()
                     .method("move", &Point::move)
                     .method("norm2", &Point::norm2)
                     .method("plus", &Point::plus)
                     .method("scaled", [](const Point &p, double k) { return Point(p.x * k, p.y * k); })
                     .property("x", &Point::x)
                     .property("y", &Point::y)
                     .meta("__tostring",
                           [](const Point &p) {
                             // The casts to int drop the fraction, so a point (4.0, 6.0) prints as
                             // "(4, 6)".
                             return "(" + std::to_string(int(p.x)) + ", " + std::to_string(int(p.y)) + ")";
                           })
                     .meta("__eq", [](const Point &a, const Point &b) { return a.x == b.x && a.y == b.y; })
                     .meta("__add", &Point::plus)
                     .function("origin", [] { return Point(0, 0); })
                     .table();
    // The constructor is a factory here: it returns a unique_ptr, and the optional second argument
    // lets Thing.new(1) fall back to the name "thing".
    s["Thing"] = s.new_class<Thing>("Thing")
                     .constructor([](int id, std::optional<std::string> n) {
                       return std::make_unique<Thing>(id, n.value_or("thing"));
                     })
                     .property("id", &Thing::id)
                     .property("name", &Thing::getName, &Thing::setName)
                     .property("broken", [](const Thing &) -> int { throw std::logic_error("no value"); })
                     .property("upper", [](const Thing &t) {
                       // Works on a copy, so reading upper leaves name as it was. With a getter
                       // alone, the property is read-only.
                       std::string u = t.name;
                       // std::toupper is undefined for negative values other than EOF, which a
                       // plain char may hold, hence the cast to unsigned char.
                       for (char &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       return u;
                     })
                     .table();
    s.new_class<Other>("Other");
  }
};

TEST_F(ClassTest, ConstructorsMethodsAndProperties) {
  auto &s = state();
  EXPECT_EQ(s.run<double>("local p = Point.new(3, 4); return p:norm2()"), 25);
  // After the move the point is (2, 3), and 2 * 10 + 3 gives 23, so a mix-up of x and y would
  // show.
  EXPECT_EQ(s.run<double>("local p = Point.new(1, 2); p:move(1, 1); return p.x * 10 + p.y"), 23);
  EXPECT_EQ(s.run<double>("local p = Point.new(1, 2); p.x = 7; return p.x"), 7);
  EXPECT_EQ(s.run<double>("local q = Point.new(1, 2):scaled(3); return q.y"), 6);
  EXPECT_EQ(s.run<std::string>("return tostring(Point.new(1, 2) + Point.new(3, 4))"), "(4, 6)");
  EXPECT_TRUE(s.run<bool>("return Point.new(1, 2) == Point.new(1, 2)"));
  EXPECT_FALSE(s.run<bool>("return Point.new(1, 2) == Point.new(2, 1)"));
  EXPECT_EQ(s.run<double>("return Point.origin():norm2()"), 0);
  // upper is computed on each read, so it follows the assignment to name and gives 'CRATE', not
  // 'BOX'.
  EXPECT_EQ(s.run<std::string>("local t = Thing.new(7, 'box'); t.name = 'crate'\n"
                               "return t.name .. t.upper .. t.id"),
            "crateCRATE7");
  EXPECT_TRUE(s.run("return Point.new(1, 2).nothing").is_nil()); // unknown keys read as nil
  // the metatable is named, as kivL_newmetatable names it
  EXPECT_EQ(s.run<std::string>("return getmetatable(Point.new(1, 2)).__name"), "Point");
  // Thing defines no "__tostring", so the default text with its address is used. The outer
  // parentheses drop the second result of gsub, the number of replacements.
  EXPECT_EQ(s.run<std::string>("return (tostring(Thing.new(1)):gsub('0x%x+', 'ADDR'))"), "Thing: ADDR");
}

TEST_F(ClassTest, ObjectsCrossToCppByReferenceAndByValue) {
  auto &s = state();
  kiv::Value v = s.run("return Point.new(1, 2)");
  // This reference points at the object inside the state, so the write through it shows up in
  // later reads through v and in scripts.
  Point &ref = v.as<Point &>();
  ref.x = 50;
  EXPECT_EQ(s["Point"]["new"].call<Point>(5, 6).y, 6); // a copy out of the result
  Point copy = v.as<Point>();
  copy.y = 99;
  EXPECT_EQ(copy.x, 50);
  EXPECT_EQ(v.as<Point *>()->x, 50);
  EXPECT_EQ(v.as<const Point &>().y, 2);
  // Storing the Value stores the same object. The sum is 50 + 2 = 52: the write through ref
  // counts, the one to copy.y does not.
  s["p"] = v;
  EXPECT_EQ(s.run<double>("return p.x + p.y"), 52);
  // a pushed value becomes a new object with a copy
  Point host(1, 1);
  s["q"] = host;
  s.run<void>("q:move(1, 1)");
  EXPECT_EQ(host.x, 1);
  // a pointer or std::ref is borrowed: scripts change the host's object
  s["h"] = &host;
  s.run<void>("h:move(10, 0)");
  EXPECT_EQ(host.x, 11);
  s["r"] = std::ref(host);
  s.run<void>("r.y = 5");
  EXPECT_EQ(host.y, 5);
  // a method returning a reference returns the same object, borrowed
  s.set_function("selfof", &Point::self);
  s.run<void>("selfof(h):move(1, 1)");
  EXPECT_EQ(host.x, 12);
  // A null pointer of a registered class becomes nil rather than an object without a target.
  const Point *none = nullptr;
  EXPECT_TRUE(s.make(none).is_nil());
}

TEST_F(ClassTest, ChecksAndTheirMessages) {
  EXPECT_EQ(error("Point.new('a', 1)"), "t:1: bad argument #1 to 'new' (number expected, got string)");
  // In a call with a colon, self is not counted: 'a' is at stack index 2 but is reported as #1.
  // The calls with a dot below count every argument.
  EXPECT_EQ(error("local p = Point.new(1, 2); p:move('a')"),
            "t:1: bad argument #1 to 'move' (number expected, got string)");
  EXPECT_EQ(error("local p = Point.new(1, 2); p.move(5)"),
            "t:1: bad argument #1 to 'move' (Point expected, got number)");
  EXPECT_EQ(error("local p = Point.new(1, 2); local t = {move = p.move}; t:move(1, 1)"),
            "t:1: calling 'move' on bad self (Point expected, got table)");
  EXPECT_EQ(error("local p = Point.new(1, 2); p.plus(p, Thing.new(1))"),
            "t:1: bad argument #2 to 'plus' (Point expected, got Thing)");
  EXPECT_EQ(error("local p = Point.new(1, 2); p.norm2(io.stdout)"),
            "t:1: bad argument #1 to 'norm2' (Point expected, got FILE*)");
  // An assignment has no argument number, so a failed conversion names the property and its class
  // instead.
  EXPECT_EQ(error("local p = Point.new(1, 2); p.x = 'far'"),
            "t:1: bad value for property 'x' of Point (number expected, got string)");
  EXPECT_EQ(error("local t = Thing.new(1)\nt.name = {}"),
            "t:2: bad value for property 'name' of Thing (string expected, got table)");
  EXPECT_EQ(error("local t = Thing.new(1); t.id = 2"), "t:1: property 'id' of Thing is read-only");
  EXPECT_EQ(error("local t = Thing.new(1); t.upper = 'X'"), "t:1: property 'upper' of Thing is read-only");
  EXPECT_EQ(error("local p = Point.new(1, 2); p.z = 0"), "t:1: Point has no property 'z'");
  EXPECT_EQ(error("local t = Thing.new(1)\nreturn t.broken"), "t:2: no value");
  state().collect(); // no other Thing is left to be collected meanwhile
  // Differences are taken because the scripts above have already made and destroyed other Things.
  int made = Tracked::made, gone = Tracked::gone;
  EXPECT_EQ(error("Thing.new(-1)"), "t:1: negative id");
  EXPECT_EQ(Tracked::made - made, 1); // the Tracked member was built
  EXPECT_EQ(Tracked::gone - gone, 1); // and destroyed with the failed Thing
}

// kivL_checkudata by the registered name, and kiv::checkobject, in C
// functions written by hand.
int cnorm(kiv_Thread *L) {
  // The userdata block does not start with the Point itself but with a pointer to it, so the
  // checked address must be read once more before use.
  auto *box = static_cast<void **>(kivL_checkudata(L, 1, "Point"));
  const Point *p = static_cast<const Point *>(*box); // a box starts with the object's address
  kiv_pushnumber(L, p->norm2());
  return 1;
}
int cnorm2(kiv_Thread *L) {
  // The typed check finds the class from its C++ type and returns a reference, so this function
  // needs neither the registered name nor the layout of the box.
  kiv_pushnumber(L, kiv::checkobject<Point>(L, 1).norm2());
  return 1;
}

TEST_F(ClassTest, HandWrittenCFunctionsCheckTheSameObjects) {
  kiv_pushcfunction(L(), cnorm);
  kiv_setglobal(L(), "cnorm");
  kiv_pushcfunction(L(), cnorm2);
  kiv_setglobal(L(), "cnorm2");
  // Each function returns 3 * 3 + 4 * 4 = 25, so the sum is 50 only if both reach the same object.
  EXPECT_EQ(state().run<double>("local p = Point.new(3, 4); return cnorm(p) + cnorm2(p)"), 50);
  EXPECT_EQ(error("cnorm(Thing.new(1))"), "t:1: bad argument #1 to 'cnorm' (Point expected, got Thing)");
  EXPECT_EQ(error("cnorm2({})"), "t:1: bad argument #1 to 'cnorm2' (Point expected, got table)");
}

TEST_F(ClassTest, GcAndCloseDestroyOnce) {
  auto &s = state();
  s.run<void>("local t = Thing.new(1)");
  s.collect();
  // An absolute count: the test relies on the Tracked counters being at zero when it begins.
  EXPECT_EQ(Tracked::made, 1);
  EXPECT_EQ(Tracked::alive(), 0);
  // __close destroys at the end of the scope; later use is an error, and the
  // finalizer does not destroy it again
  EXPECT_EQ(error("local keep\n"
                  "do local t <close> = Thing.new(2); keep = t end\n"
                  "return keep.name"),
            "t:3: attempt to use a destroyed Thing");
  // Checked before the collection, so it is "__close" and not the finalizer that has destroyed the
  // Thing.
  EXPECT_EQ(Tracked::alive(), 0);
  s.collect();
  // One for each of the two Things so far. A second destruction by the finalizer would make it 3.
  EXPECT_EQ(Tracked::gone, 2);
  // objects alive at close are destroyed by kiv_close
  s.run<void>("kept = Thing.new(3)");
  EXPECT_EQ(Tracked::alive(), 1);
}

TEST_F(ClassTest, OwnershipByUniqueAndSharedPointers) {
  auto &s = state();
  // A unique_ptr result hands its object over to the state, which destroys it once the script has
  // dropped it.
  s.set_function("make", [](int id) { return std::make_unique<Thing>(id); });
  s.run<void>("local a = make(1)");
  s.collect();
  EXPECT_EQ(Tracked::alive(), 0);
  auto shared = std::make_shared<Thing>(5);
  s["sh"] = shared;
  // One count is held here and one by the object in the state.
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(s.run<int>("return sh.id"), 5);
  s["sh"] = nullptr;
  // Clearing the global only makes the object unreachable. Its share of the ownership is given up
  // when the collector finalizes it, and the Thing lives on through shared.
  s.collect();
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(Tracked::alive(), 1);
  shared.reset();
  EXPECT_EQ(Tracked::alive(), 0);
  // the borrowed object is never destroyed by the state
  Thing host(9);
  s["b"] = &host;
  s["b"] = nullptr;
  s.collect();
  // The one left alive is host itself, which ends with this scope.
  EXPECT_EQ(Tracked::alive(), 1);
}

TEST_F(ClassTest, RegistrationErrors) {
  auto &s = state();
  // A class has one name per state. Point was registered in SetUp, so a second name is refused and
  // the message gives the first.
  EXPECT_STREQ(thrown([&] { s.new_class<Point>("Point2"); }).what(),
               "C++ class already registered as 'Point'");
  struct Fresh {};
  // the io library's name
  EXPECT_STREQ(thrown([&] { s.new_class<Fresh>("FILE*"); }).what(), "type name 'FILE*' already in use");
  // The failed registration above left Fresh unregistered, so pushing one still has no metatable
  // to use.
  EXPECT_STREQ(thrown([&] { s["x"] = Fresh{}; }).what(), "C++ class not registered in this state");
  struct Late {};
  kiv::Class<Late> late = s.new_class<Late>("Late").method("m", [](Late &) {});
  // meta() refuses these two names: replacing them would take away the destruction of the objects
  // or the lookup of their methods and properties.
  EXPECT_THROW(late.meta("__gc", [](Late &) {}), kiv::Error);
  EXPECT_THROW(late.meta("__index", [](Late &) {}), kiv::Error);
  // Neither the refused registrations nor the live Class object may leave anything on the stack.
  EXPECT_EQ(kiv_gettop(L()), 0);
}

// Asks for a stricter alignment than ordinary allocators promise, so the binding has to place the
// object itself.
struct alignas(64) Wide {
  double v[8];
};

TEST_F(HostTest, OverAlignedObjectsAreAligned) {
  auto &s = state();
  s.new_class<Wide>("Wide");
  // Several objects are made, as a single one could land on a multiple of 64 by chance. The value
  // in v[0] shows that the copy went to the aligned address.
  for (int i = 0; i < 8; i++) {
    Wide w{};
    w.v[0] = i;
    // v keeps the object alive while p points into it.
    kiv::Value v = s.make(w);
    Wide *p = v.as<Wide *>();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(p->v[0], i);
  }
}

} // namespace
