/*
 * Turns the argument list into a Command or a one-line usage error, and builds the help and
 * version texts. The first argument is looked up in a static table, and the entry found decides
 * how the rest is read: kept whole as a program to run, or walked word by word as options and
 * operands. The first mistake met ends the parse. Nothing here prints or runs a command; callers
 * get values back.
 */
#include "app/cli/command_line.h"

#include <string_view>

#include "platform/build_settings.h"

namespace qm::cli {
namespace {

// Ties an option's exact spelling to the Command bool it switches on, so options carry no value:
// "status --json=1" is a usage error.
struct Flag {
  std::string_view name;
  bool Command::*field;
  std::string_view help;
};

// What a command takes beside its options.
enum class Operands { none, optionalServer, programAfterDashes };

struct Entry {
  std::string_view word;
  Command::Kind kind;
  std::vector<Flag> flags;
  Operands operands = Operands::none;
  std::string_view synopsis;  // after the word, for the help text
  std::string_view summary;
};

const Flag kJson{"--json", &Command::json, "вывод одним объектом JSON на строку"};
const Flag kFollow{"--follow", &Command::follow, "печатать новую строку при каждом изменении, пока не прервут"};
const Flag kNoWait{"--no-wait", &Command::noWait, "не ждать, пока туннель поднимется или опустится"};

// Built on the first call and kept until exit, so the pointers find gives out stay valid. Row
// order is also the order of the help text.
const std::vector<Entry>& commands() {
  static const std::vector<Entry> table = {
      {"status", Command::Kind::status, {kJson, kFollow}, Operands::none, "[--json] [--follow]",
       "состояние подключения, как его показывает главный экран"},
      {"connect", Command::Kind::connect, {kNoWait}, Operands::optionalServer, "[СЕРВЕР] [--no-wait]",
       "подключиться к выбранному серверу или к СЕРВЕРУ (имя из списка или номер)"},
      {"disconnect", Command::Kind::disconnect, {kNoWait}, Operands::none, "[--no-wait]", "отключиться"},
      {"servers", Command::Kind::servers, {kJson}, Operands::none, "[--json]", "список серверов; выбранный отмечен «*»"},
      {"--without-vpn", Command::Kind::withoutVpn, {}, Operands::programAfterDashes, "-- КОМАНДА [АРГУМЕНТЫ…]",
       "запустить КОМАНДУ в обход VPN (настройка «Приложения без VPN»)"},
      {"--help", Command::Kind::help, {}, Operands::none, "", "эта справка"},
      {"-h", Command::Kind::help, {}, Operands::none, "", ""},
      {"--version", Command::Kind::version, {}, Operands::none, "", "версия программы"},
  };
  return table;
}

const Entry* find(std::string_view word) {
  for (const Entry& e : commands())
    if (e.word == word) return &e;
  return nullptr;
}

std::string inQuotes(std::string_view s) { return "«" + std::string(s) + "»"; }

}  // namespace

std::variant<Command, UsageError> parseCommandLine(const std::vector<std::string>& arguments) {
  Command command;
  if (arguments.empty()) return command;
  const Entry* entry = find(arguments.front());
  if (!entry) {
    // Options alone are the window's (--autostart); a word that is no command is a mistake.
    for (const std::string& a : arguments)
      if (a.empty() || a.front() != '-') return UsageError{"неизвестная команда " + inQuotes(a)};
    return command;
  }
  command.kind = entry->kind;
  // Returns before the option loop, so the program's own words go unchecked: "--without-vpn -- ls
  // -l" gives program {"ls", "-l"}.
  if (entry->operands == Operands::programAfterDashes) {
    // Everything after "--" is the program's, "--help" and a further "--" included.
    if (arguments.size() > 1 && arguments[1] == "--") command.program.assign(arguments.begin() + 2, arguments.end());
    return command;
  }
  bool operandsOnly = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // After the first "--", dash-led words are operands: "connect -- -x" asks for server "-x".
    if (!operandsOnly && a == "--") {
      operandsOnly = true;
      continue;
    }
    // A lone "-" is an operand; the size test also keeps front() off an empty string.
    if (!operandsOnly && a.size() > 1 && a.front() == '-') {
      if (a == "--help" || a == "-h") {
        // A fresh Command drops flags already set. Words are read left to right, so an unknown
        // option before --help still ends in its error.
        Command help;
        help.kind = Command::Kind::help;
        return help;
      }
      bool known = false;
      for (const Flag& f : entry->flags)
        if (f.name == a) {
          command.*(f.field) = true;
          known = true;
        }
      if (!known) return UsageError{"неизвестный параметр " + inQuotes(a) + " команды " + std::string(entry->word)};
      continue;
    }
    switch (entry->operands) {
      case Operands::optionalServer:
        // A second server, or an empty one, leaves the switch for the error below: "connect A B"
        // complains of B.
        if (!command.server && !a.empty()) {
          command.server = a;
          continue;
        }
        break;
      case Operands::none:
      case Operands::programAfterDashes: break;
    }
    return UsageError{"лишний аргумент " + inQuotes(a)};
  }
  return command;
}

std::string helpText(const std::string& program) {
  std::string text = "Использование: " + program + " [КОМАНДА] [ПАРАМЕТРЫ]\n\n";
  text += "Клиент Quenmarrow VPN. Без команды открывает окно клиента, а если клиент уже\n"
          "запущен, показывает его окно.\n\nКоманды:\n";
  auto row = [&](std::string left, std::string_view right, size_t column = 34) {
    // Columns by characters, not bytes: the synopses are Cyrillic.
    size_t width = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx). "connect [СЕРВЕР] [--no-wait]" is 34 bytes but 28
    // characters, so it gets 6 spaces to reach column 34; a left part that wide or wider gets one
    // space.
    for (unsigned char c : left) width += (c & 0xC0) != 0x80;
    left.append(width < column ? column - width : 1, ' ');
    text += "  " + left + std::string(right) + "\n";
  };
  for (const Entry& e : commands()) {
    if (e.summary.empty()) continue;
    std::string left(e.word);
    // One row stands for both spellings; the "-h" entry has no summary and is skipped.
    if (e.kind == Command::Kind::help) left = "-h, --help";
    if (!e.synopsis.empty()) left += " " + std::string(e.synopsis);
    row(left, e.summary);
  }
  text += "\nПараметры:\n";
  // Each flag gets one row though --json and --no-wait serve two commands each. This list is
  // separate from the table, so a new flag must be named here too.
  for (const Flag* f : {&kJson, &kFollow, &kNoWait}) row(std::string(f->name), f->help);
  text += "\n"
          "Команды выполняет запущенный клиент, как по нажатию своих кнопок. Если клиент не\n"
          "запущен, connect запускает его в фоне (окно свёрнуто, значок в трее), а status и\n"
          "servers отвечают сами: состояние по интерфейсу туннеля, список — последний\n"
          "сохранённый.\n"
          "\nКоды завершения:\n";
  row("0", "выполнено", 3);
  row("1", "не удалось (причина — одной строкой в стандартном потоке ошибок)", 3);
  row("2", "ошибка в командной строке", 3);
  row("3", "вход не выполнен", 3);
  return text;
}

std::string versionText() {
  return std::string("quenmarrow-vpn ") + build::kVersion + "-" + build::kBuildNumber + "\n";
}

}  // namespace qm::cli
