// The live page: events as the site stores them, over the WebSocket /live/socket, or by
// asking /api/events every second where the socket cannot be opened.
'use strict';

(function () {
  const table = document.getElementById('events');
  const status = document.getElementById('live-status');
  if (!table || !status) return;
  const body = table.tBodies[0];
  const kept = 200;
  let last = Number(table.dataset.after) || 0;
  let polling = false;

  function cell(row, text, cls) {
    const td = row.insertCell();
    td.textContent = text === null || text === undefined ? '' : String(text);
    if (cls) td.className = cls;
  }

  function detail(e) {
    switch (e.event) {
      case 'card': {
        let text = 'port ' + e.port;
        if (e.mode !== null && e.mode !== undefined) text += ', mode ' + e.mode;
        if (e.stamp) text += ", reader's time " + e.stamp;
        if (e.offline) text += ', offline';
        return text;
      }
      case 'bypass': return 'port ' + e.port + ' ' + (e.state ? 'on' : 'off');
      case 'powerup': return 'port ' + e.port;
      default: return e.reason || '';
    }
  }

  function add(e) {
    if (typeof e.id !== 'number' || e.id <= last) return;
    last = e.id;
    const row = body.insertRow(0);
    row.className = 'event fresh ' + e.event;
    row.dataset.id = String(e.id);
    // The watch host's local time to the second, as the other columns show times.
    cell(row, typeof e.received === 'string' ? e.received.slice(0, 19).replace('T', ' ') : '',
      'time');
    cell(row, e.reader);
    cell(row, e.event);
    cell(row, e.event === 'card' ? e.card : '', 'number');
    cell(row, e.event === 'card' ? e.name : '', 'name');
    cell(row, detail(e), 'detail');
    while (body.rows.length > kept) body.deleteRow(body.rows.length - 1);
  }

  function say(text, cls) {
    status.textContent = text;
    status.className = 'status ' + cls;
  }

  function poll() {
    if (polling) return;
    polling = true;
    say('Asking for new events every second.', 'polling');
    const ask = function () {
      fetch('/api/events?after=' + last, { credentials: 'same-origin' })
        .then(function (answer) { return answer.ok ? answer.json() : { events: [] }; })
        .then(function (data) { (data.events || []).forEach(add); })
        .catch(function () {})
        .finally(function () { setTimeout(ask, 1000); });
    };
    ask();
  }

  let socket;
  try {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + location.host + '/live/socket?after=' + last);
  } catch (error) {
    poll();
    return;
  }
  socket.onopen = function () { say('Live: events appear as they are stored.', 'live'); };
  socket.onmessage = function (message) {
    try { add(JSON.parse(message.data)); } catch (error) { /* not an event */ }
  };
  socket.onclose = function () { poll(); };
})();
