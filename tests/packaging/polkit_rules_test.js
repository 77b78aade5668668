// The boot-unit installer's polkit rule, evaluated as polkitd does: the rules file is run with a
// `polkit` object, and each registered rule is asked about an action and a subject. The action
// carries what pkexec puts in it: the target account ("user"), the program, and the program's
// arguments joined by single spaces ("command_line"), never the arguments one by one.
//   node polkit_rules_test.js RULES_FILE ACTION_ID INSTALLER
"use strict";
const fs = require("fs");
const vm = require("vm");

const [rulesFile, actionId, installer] = process.argv.slice(2);
const rules = [];
const polkit = {
  Result: { YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin", AUTH_ADMIN_KEEP: "auth_admin_keep", NOT_HANDLED: null },
  addRule: (f) => rules.push(f),
  log: () => {},
};
vm.runInNewContext(fs.readFileSync(rulesFile, "utf8"), { polkit });

// argv is the program's argument vector as pkexec received it, argv[0] being the program.
// Without `user` the request is pkexec's default, root; `user: undefined` leaves it out.
function decide(request) {
  const { id = actionId, argv, subject = activeLocal } = request;
  const details = { program: argv[0], command_line: argv.join(" ") };
  const user = "user" in request ? request.user : "root";
  if (user !== undefined) details.user = user;
  const action = { id, lookup: (k) => details[k] };
  for (const rule of rules) {
    const r = rule(action, subject);
    if (r !== null && r !== undefined) return r;
  }
  return null;  // the action's defaults decide
}

const activeLocal = { active: true, local: true, user: "alice" };
const update = (...args) => [installer, "update", ...args];
const cases = [
  ["update of the client's file, active local user", { argv: update("/tmp/qvpn_cfg_1765891234567") }, "yes"],
  ["update from another temporary directory", { argv: update("/run/user/1000/qvpn_cfg_42") }, "yes"],
  ["update, inactive session", { argv: update("/tmp/qvpn_cfg_1"), subject: { active: false, local: true } }, null],
  ["update, remote session", { argv: update("/tmp/qvpn_cfg_1"), subject: { active: true, local: false } }, null],
  ["enable asks", { argv: [installer, "enable", "/tmp/qvpn_cfg_1"] }, null],
  ["disable asks", { argv: [installer, "disable"] }, null],
  ["update of another file", { argv: update("/etc/shadow") }, null],
  ["update with a second argument", { argv: update("/tmp/qvpn_cfg_1", "/tmp/qvpn_cfg_2") }, null],
  ["update through ..", { argv: update("/tmp/../etc/qvpn_cfg_1") }, null],
  ["update of a relative path", { argv: update("qvpn_cfg_1") }, null],
  ["another program under the action", { argv: ["/usr/bin/bash", "update", "/tmp/qvpn_cfg_1"] }, null],
  ["another action", { id: "org.freedesktop.policykit.exec", argv: update("/tmp/qvpn_cfg_1") }, null],
  // pkexec --user: the installer run as another account is not what the grant names.
  ["update as another target user", { argv: update("/tmp/qvpn_cfg_1"), user: "alice" }, null],
  ["no target user in the action", { argv: update("/tmp/qvpn_cfg_1"), user: undefined }, null],
  // One argument holding a space: the joined line must not read as a granted one.
  ["update of a path with a space inside", { argv: update("/tmp/qvpn dir/qvpn_cfg_1") }, null],
  ["update of two paths in one argument", { argv: update("/tmp/qvpn_cfg_1 /tmp/qvpn_cfg_2") }, null],
  ["update with an empty argument before the path", { argv: update("", "/tmp/qvpn_cfg_1") }, null],
  ["update with an empty argument after the path", { argv: update("/tmp/qvpn_cfg_1", "") }, null],
  ["update of a path ending in a space", { argv: update("/tmp/qvpn_cfg_1 ") }, null],
  // The one shape no rule can tell apart, as pkexec joins it into the granted line; the
  // installer refuses its verb ("update PATH" is none of enable, update, disable).
  ["verb and path in one argument", { argv: [installer, "update /tmp/qvpn_cfg_1"] }, "yes"],
];

let passed = 0, failed = 0;
for (const [name, request, expected] of cases) {
  const got = decide(request);
  if (got === expected) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${name}: got ${got}, expected ${expected}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
