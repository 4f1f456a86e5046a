// When a message or a conversation was written, as a reader wants it: the time alone today, the day and
// time this year, the full date before that.
export function writtenAt(ms: number, now: Date = new Date()): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  const f = formats(now);
  const time = f.time.format(d);
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (sameDay) return time;
  if (d.getFullYear() === now.getFullYear()) return `${f.dayMonth.format(d)}, ${time}`;
  return f.date.format(d);
}

// Making a formatter is most of what a toLocale…String call costs, and the list of conversations writes
// a time on each of its rows every time it is drawn: the three are made once, and again only when the
// computer's time zone has moved (they keep the zone they were made in).
let made: { offset: number; time: Intl.DateTimeFormat; dayMonth: Intl.DateTimeFormat; date: Intl.DateTimeFormat } | null = null;

function formats(now: Date) {
  const offset = now.getTimezoneOffset();
  if (made?.offset !== offset)
    made = {
      offset,
      time: new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit' }),
      dayMonth: new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short' }),
      date: new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' }),
    };
  return made;
}
