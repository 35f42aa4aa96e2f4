// The forms that change the site: each is sent to the JSON API with the session's request
// token (X-CSRF-Token), and what the console answers is shown as text.
'use strict';

(function () {
  const tokenTag = document.querySelector('meta[name="csrf-token"]');
  const token = tokenTag ? tokenTag.content : '';
  const status = document.getElementById('change-status');
  const said = 'console-said';

  function say(lines, bad) {
    if (!status) return;
    status.textContent = '';
    lines.forEach(function (line, i) {
      if (i > 0) status.appendChild(document.createElement('br'));
      status.appendChild(document.createTextNode(line));
    });
    status.className = 'status ' + (bad ? 'problem' : 'said');
  }

  // What a page said before it was loaded again to show the change.
  try {
    const before = sessionStorage.getItem(said);
    if (before) {
      sessionStorage.removeItem(said);
      say(JSON.parse(before), false);
    }
  } catch (error) { /* nothing kept */ }

  function sayAfterReload(lines) {
    try { sessionStorage.setItem(said, JSON.stringify(lines)); } catch (error) { /* shown now */ }
    location.reload();
  }

  function send(method, url, body, type) {
    const headers = { 'X-CSRF-Token': token };
    if (type) headers['Content-Type'] = type;
    return fetch(url, { method: method, headers: headers, body: body, credentials: 'same-origin' })
      .then(function (answer) {
        return answer.json()
          .catch(function () { return {}; })
          .then(function (data) { return { status: answer.status, data: data }; });
      });
  }

  function warnings(data) {
    return (data.warnings || []).map(function (w) {
      return 'warning: ' + (w.line ? 'line ' + w.line + ': ' : '') + w.why;
    });
  }

  function failed(answer) {
    say([answer.status + ': ' + (answer.data.error || 'the console refused the change')], true);
  }

  function field(form, name) {
    const input = form.elements.namedItem(name);
    return input ? input.value : '';
  }

  // The body and the line that tells what was done, for each kind of form.
  const kinds = {
    add: function (form) {
      const readers = Array.prototype.map.call(
        form.querySelectorAll('input[name="readers"]:checked'), function (box) { return box.value; });
      const card = Number(field(form, 'card'));
      return {
        body: JSON.stringify({ readers: readers, card: card, name: field(form, 'name') }),
        done: function (data) {
          return ['added card ' + card + ' to ' + (data.add || []).map(function (c) { return c.reader; }).join(', ')];
        },
      };
    },
    rename: function (form) {
      return {
        body: JSON.stringify({ name: field(form, 'name'), readers: [field(form, 'reader')] }),
        done: function (data) {
          return (data.rename || []).map(function (c) {
            return 'renamed card ' + c.card + ' of ' + c.reader + ' to "' + c.after + '"';
          });
        },
      };
    },
    remove: function () {
      return {
        body: null,
        done: function (data) {
          return (data.remove || []).map(function (c) { return 'removed card ' + c.card + ' of ' + c.reader; });
        },
      };
    },
  };

  document.querySelectorAll('form.change').forEach(function (form) {
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      const kind = form.dataset.kind;
      if (kind === 'upload') {
        upload(form);
        return;
      }
      const request = kinds[kind](form);
      send(form.dataset.method, form.dataset.action, request.body,
        request.body === null ? null : 'application/json')
        .then(function (answer) {
          if (answer.status !== 200) return failed(answer);
          sayAfterReload(request.done(answer.data).concat(warnings(answer.data)));
        })
        .catch(function (error) { say(['the console cannot be reached: ' + error], true); });
    });
  });

  // --- uploads: started, then asked after until their run has ended

  function follow(cell, id) {
    const ask = function () {
      fetch('/api/uploads/' + id, { credentials: 'same-origin' })
        .then(function (answer) { return answer.json(); })
        .then(function (data) {
          cell.textContent = data.state + (data.message ? ': ' + data.message : '');
          cell.className = 'upload-state ' + data.state;
          if (data.state === 'running') {
            setTimeout(ask, 500);
          } else {
            sayAfterReload(['upload of ' + data.reader + ': ' + cell.textContent]);
          }
        })
        .catch(function () { setTimeout(ask, 1000); });
    };
    ask();
  }

  function upload(form) {
    const row = form.closest('tr');
    const cell = row ? row.querySelector('.upload-state') : null;
    send('POST', form.dataset.action, null, null)
      .then(function (answer) {
        if (answer.status === 409 && answer.data.upload && cell) {
          say([answer.data.error], true);
          follow(cell, answer.data.upload);
          return;
        }
        if (answer.status !== 202) return failed(answer);
        if (cell) {
          cell.textContent = 'running';
          cell.className = 'upload-state running';
          follow(cell, answer.data.upload);
        }
      })
      .catch(function (error) { say(['the console cannot be reached: ' + error], true); });
  }

  document.querySelectorAll('.upload-state[data-upload]').forEach(function (cell) {
    follow(cell, cell.dataset.upload);
  });

  // --- the import: a preview of what the file changes, then the same file applied

  const importForm = document.getElementById('import-form');
  if (!importForm) return;
  const preview = document.getElementById('import-preview');
  const apply = importForm.elements.namedItem('apply');
  const file = importForm.elements.namedItem('file');
  const lines = importForm.elements.namedItem('csv');
  let previewed = null;  // the mode and text the preview was made of

  file.addEventListener('change', function () {
    if (!file.files.length) return;
    file.files[0].text().then(function (text) { lines.value = text; previewed = null; apply.disabled = true; });
  });
  lines.addEventListener('input', function () { previewed = null; apply.disabled = true; });

  function table(id, caption, columns, rows) {
    const section = document.createElement('section');
    const heading = document.createElement('h2');
    heading.textContent = caption + ' (' + rows.length + ')';
    section.appendChild(heading);
    if (!rows.length) return section;
    const t = document.createElement('table');
    t.id = id;
    const head = t.createTHead().insertRow();
    columns.forEach(function (c) {
      const th = document.createElement('th');
      th.textContent = c;
      head.appendChild(th);
    });
    const body = t.createTBody();
    rows.forEach(function (r) {
      const tr = body.insertRow();
      columns.forEach(function (c) {
        const value = r[c];
        tr.insertCell().textContent = value === null || value === undefined ? '' : String(value);
      });
    });
    section.appendChild(t);
    return section;
  }

  function show(data) {
    preview.textContent = '';
    preview.appendChild(table('preview-add', 'Added', ['reader', 'card', 'name'], data.add || []));
    preview.appendChild(table('preview-rename', 'Renamed', ['reader', 'card', 'before', 'after'], data.rename || []));
    preview.appendChild(table('preview-remove', 'Removed', ['reader', 'card', 'name'], data.remove || []));
    preview.appendChild(table('preview-refused', 'Refused lines', ['line', 'why'], data.refused || []));
    preview.appendChild(table('preview-warnings', 'Warnings', ['line', 'why'], data.warnings || []));
  }

  function ask(applying) {
    const mode = field(importForm, 'mode');
    const text = lines.value;
    return send('POST', '/api/cards/import?mode=' + encodeURIComponent(mode) + (applying ? '&apply=1' : ''),
      text, 'text/csv; charset=utf-8')
      .then(function (answer) {
        if (answer.data.add) show(answer.data);
        if (answer.status !== 200) {
          apply.disabled = true;
          return failed(answer);
        }
        const tally = function (words) {
          return ['add', 'rename', 'remove'].map(function (key, i) {
            return (answer.data[key] || []).length + ' ' + words[i];
          }).join(', ');
        };
        if (applying) {
          say(['applied: ' + tally(['added', 'renamed', 'removed'])].concat(warnings(answer.data)), false);
          apply.disabled = true;
          previewed = null;
          return;
        }
        const refused = (answer.data.refused || []).length;
        say(['preview: ' + tally(['to add', 'to rename', 'to remove']) +
          (refused ? ', ' + refused + ' lines refused: nothing can be applied' : '')], refused > 0);
        previewed = refused ? null : { mode: mode, text: text };
        apply.disabled = refused > 0;
      })
      .catch(function (error) { say(['the console cannot be reached: ' + error], true); });
  }

  importForm.addEventListener('submit', function (event) {
    event.preventDefault();
    ask(false);
  });
  apply.addEventListener('click', function () {
    if (!previewed || previewed.mode !== field(importForm, 'mode') || previewed.text !== lines.value) {
      apply.disabled = true;
      return;
    }
    ask(true);
  });
})();
