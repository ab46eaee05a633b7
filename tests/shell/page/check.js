// Drives the shell's binding from inside the page and reports each finding through Report.
(function () {
  var App = window.qv && window.qv.App;
  function report(key, value) {
    return App.Report(key, typeof value === 'string' ? value : JSON.stringify(value));
  }
  function outcome(p) {
    return p.then(
      function (v) { return { ok: v }; },
      function (e) { return { rejected: e, type: typeof e }; }
    );
  }
  if (!App) {
    document.title = 'no binding';
    return;
  }
  var css = getComputedStyle(document.body).backgroundColor;
  Promise.all([
    outcome(App.Echo(42, true, 'текст')),
    outcome(App.Echo(7.0, false, '')),
    outcome(App.Echo('42', true, 'x')),
    outcome(App.Echo(1.5, true, 'x')),
    outcome(App.Echo(1e300, true, 'x')),
    outcome(App.Echo(1, 'true', 'x')),
    outcome(App.Echo(1, true, null)),
    outcome(App.Echo(1, true)),
    outcome(App.Fail()),
    // Block returns only once Release has run: the calls must run at the same time.
    Promise.all([outcome(App.Block()), outcome(App.Release())]),
    outcome(App.Nothing()),
  ]).then(function (r) {
    return report('results', { calls: r, css: css, origin: location.href });
  });
  var field = document.getElementById('field');
  field.addEventListener('input', function () { report('field', field.value); });
  document.getElementById('nodrag').addEventListener('click', function () { report('nodrag', 'clicked'); });
  document.getElementById('open').addEventListener('click', function () {
    App.OpenURL('https://example.invalid/page?q=1');
    App.OpenURL('file:///etc/passwd');
  });
})();
