// The boot-unit installer's polkit rule, evaluated as polkitd does: the rules file is run with a
// `polkit` object, and each registered rule is asked about an action and a subject.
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

function decide(id, program, commandLine, subject) {
  const action = { id, lookup: (k) => ({ program, command_line: commandLine })[k] };
  for (const rule of rules) {
    const r = rule(action, subject);
    if (r !== null && r !== undefined) return r;
  }
  return null;  // the action's defaults decide
}

const activeLocal = { active: true, local: true, user: "alice" };
const cases = [
  ["update of the client's file, active local user", actionId, installer, `${installer} update /tmp/qvpn_cfg_1765891234567`, activeLocal, "yes"],
  ["update from another temporary directory", actionId, installer, `${installer} update /run/user/1000/qvpn_cfg_42`, activeLocal, "yes"],
  ["update, inactive session", actionId, installer, `${installer} update /tmp/qvpn_cfg_1`, { active: false, local: true }, null],
  ["update, remote session", actionId, installer, `${installer} update /tmp/qvpn_cfg_1`, { active: true, local: false }, null],
  ["enable asks", actionId, installer, `${installer} enable /tmp/qvpn_cfg_1`, activeLocal, null],
  ["disable asks", actionId, installer, `${installer} disable`, activeLocal, null],
  ["update of another file", actionId, installer, `${installer} update /etc/shadow`, activeLocal, null],
  ["update with a second argument", actionId, installer, `${installer} update /tmp/qvpn_cfg_1 /tmp/qvpn_cfg_2`, activeLocal, null],
  ["update through ..", actionId, installer, `${installer} update /tmp/../etc/qvpn_cfg_1`, activeLocal, null],
  ["update of a relative path", actionId, installer, `${installer} update qvpn_cfg_1`, activeLocal, null],
  ["another program under the action", actionId, "/usr/bin/bash", `/usr/bin/bash update /tmp/qvpn_cfg_1`, activeLocal, null],
  ["another action", "org.freedesktop.policykit.exec", installer, `${installer} update /tmp/qvpn_cfg_1`, activeLocal, null],
];

let passed = 0, failed = 0;
for (const [name, id, program, line, subject, expected] of cases) {
  const got = decide(id, program, line, subject);
  if (got === expected) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${name}: got ${got}, expected ${expected}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
