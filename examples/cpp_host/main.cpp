// A small C++ host of Kiv: it gives scripts a bank account type written in
// C++, a logging function and an exchange rate, runs the script named on
// the command line, then calls the script's functions from C++.
//
//   cpp_host bank.kiv
#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>

#include "kiv.hpp"

// The host's own type: scripts create accounts, move money and read the
// balance; an overdraft is a C++ exception, which scripts see as an error.
class Account {
 public:
  explicit Account(std::string owner) : owner_(std::move(owner)) {}
  ~Account() { std::printf("[host] account of %s closed\n", owner_.c_str()); }

  void deposit(long long cents) {
    if (cents <= 0) throw std::invalid_argument("deposit must be positive");
    cents_ += cents;
  }
  void withdraw(long long cents) {
    if (cents > cents_) throw std::runtime_error("insufficient funds for " + owner_);
    cents_ -= cents;
  }
  long long balance() const { return cents_; }
  const std::string &owner() const { return owner_; }

 private:
  std::string owner_;
  long long cents_ = 0;
};

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s script.kiv\n", argv[0]);
    return 2;
  }
  try {
    kiv::State kiv; // with the standard libraries; closed at the end of the scope

    kiv["Account"] = kiv.new_class<Account>("Account")
                         .constructor<std::string>()
                         .method("deposit", &Account::deposit)
                         .method("withdraw", &Account::withdraw)
                         .property("balance", &Account::balance)
                         .property("owner", &Account::owner)
                         .meta("__tostring",
                               [](const Account &a) {
                                 return a.owner() + ": " + std::to_string(a.balance()) + " cents";
                               })
                         .table();

    int logged = 0;
    kiv.set_function("log", [&logged](std::string_view msg) {
      logged++;
      std::printf("[host] %.*s\n", static_cast<int>(msg.size()), msg.data());
    });
    // two results: a rate as numerator and denominator
    kiv.set_function("rate", [](std::string_view currency) {
      if (currency == "EUR") return std::make_tuple(23, 25);
      if (currency == "GBP") return std::make_tuple(4, 5);
      throw std::invalid_argument("unknown currency " + std::string(currency));
    });

    kiv.run_file(argv[1]);

    // Call the script back: a function of the script, with C++ arguments
    // and results.
    auto [euros, cents] = kiv["convert"].call<std::tuple<long long, long long>>(12345, "EUR");
    std::printf("[host] 123.45 USD = %lld.%02lld EUR\n", euros, cents);

    // The script's accounts, seen from C++.
    kiv::Table accounts = kiv["accounts"];
    long long total = 0;
    accounts.for_each([&](const kiv::Value &, const kiv::Value &a) { total += a.as<Account &>().balance(); });
    std::printf("[host] %zu accounts hold %lld cents\n", accounts.length(), total);

    // A Kiv error reaches C++ as kiv::Error, with its traceback.
    try {
      kiv["audit"].call<void>();
    } catch (const kiv::Error &e) {
      std::printf("[host] audit failed:\n%s\n", e.traceback().c_str());
    }
    std::printf("[host] %d messages logged\n", logged);
  } catch (const kiv::Error &e) {
    std::fprintf(stderr, "cpp_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
