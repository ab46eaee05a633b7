// Runs inside the product's page in the shell's webview (WebKit), before the page's own script,
// and checks what matters of the page there: the start language from the browser, texts and
// region names, a dialog and the language switch, the stored language across a reload, and a
// failed update in the error colour. Each finding goes out through Report("probe", ...); focus
// changes go out as Report("focus", ...) so the test can drive the keyboard with real keys.
(function () {
  var App = window.qv.App;
  function report(key, value) { App.Report(key, value); }
  function text(sel) { var el = document.querySelector(sel); return el ? el.textContent : null; }
  function waitFor(cond, what, ms) {
    return new Promise(function (resolve, reject) {
      var until = Date.now() + (ms || 8000);
      (function again() {
        var v = cond();
        if (v) return resolve(v);
        if (Date.now() > until) return reject(new Error('timed out waiting for ' + what));
        setTimeout(again, 50);
      })();
    });
  }
  function expectText(sel, want) {
    return waitFor(function () { return text(sel) === want; }, sel + ' = ' + JSON.stringify(want)).catch(function () {
      throw new Error(sel + ': want ' + JSON.stringify(want) + ', got ' + JSON.stringify(text(sel)));
    });
  }
  function click(sel) { document.querySelector(sel).click(); }
  function step(name, fn) {
    return fn().then(
      function () { report('probe', 'ok ' + name); },
      function (e) { report('probe', 'FAIL ' + name + ': ' + (e && e.message ? e.message : e)); throw e; }
    );
  }

  document.addEventListener('focusin', function (e) {
    var el = e.target;
    report('focus', el.className && typeof el.className === 'string' ? el.className : el.tagName.toLowerCase());
  });

  var reloaded = sessionStorage.getItem('probe-reloaded') === '1';
  window.addEventListener('DOMContentLoaded', function () {
    var run;
    if (!reloaded) {
      run = step('starts in Russian from the browser language', function () {
        return waitFor(function () { return document.querySelector('.app'); }, 'the main screen').then(function () {
          return expectText('.state-label', 'Не защищено');
        }).then(function () {
          return expectText('.invite', '\u{1F381} Пригласить друга');
        });
      }).then(function () {
        return step('region names from the webview', function () {
          return expectText('.server-card .srv-sub', 'Нидерланды');
        });
      }).then(function () {
        return step('settings dialog, language switch, stored language', function () {
          click('.settings-btn');
          return expectText('.sheet-head h2', 'Настройки').then(function () {
            click('.seg[lang="en"]');
            return expectText('.sheet-head h2', 'Settings');
          }).then(function () {
            return expectText('.state-label', 'Not protected');
          }).then(function () {
            if (localStorage.getItem('qv_lang') !== 'en') throw new Error('qv_lang is ' + localStorage.getItem('qv_lang'));
          });
        });
      }).then(function () {
        return step('a failed update in the error colour', function () {
          click('.update-btn');
          return expectText('.update-msg', 'не удалось скачать обновление').then(function () {
            var c = getComputedStyle(document.querySelector('.update-msg')).color;
            if (c !== 'rgb(248, 113, 113)') throw new Error('colour ' + c);
          });
        });
      }).then(function () {
        click('.sheet-close');
        sessionStorage.setItem('probe-reloaded', '1');
        location.reload();
      });
    } else {
      run = step('the stored language survives a reload', function () {
        return waitFor(function () { return document.querySelector('.app'); }, 'the main screen').then(function () {
          return expectText('.state-label', 'Not protected');
        });
      }).then(function () {
        report('probe', 'ready for keys');
      });
    }
    run.catch(function () {});
  });
})();
