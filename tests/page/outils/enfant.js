// A process a test starts goes with the process that started it, however that one ends (a
// teardown past its time, the runner killed or crashed), besides being stopped by the test's own
// cleanup: the kernel kills it once its parent is gone (setpriv --pdeathsig), and it does not
// start at all when the parent went before that was set. Its pid stays the command's own. Only
// that process: its own children see to themselves (the engine's sound helpers do the same with
// the engine).
//   spawn(...lieAuParent("parec", ["--raw"]), options)
const SETPRIV = "/usr/bin/setpriv";

function lieAuParent(commande, args = []) {
  return [SETPRIV, ["--pdeathsig", "KILL", "--", "/bin/sh", "-c", '[ "$PPID" = "$0" ] && exec "$@"',
    String(process.pid), commande, ...args]];
}

module.exports = { lieAuParent };
