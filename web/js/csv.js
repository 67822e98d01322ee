// CSV text for the tables the page exports (RFC 4180: CRLF line ends, fields quoted where
// needed).

// One cell: quoted when it holds a separator, quote or line break. A cell that a spreadsheet
// would run as a formula (unit names and hostnames come from the LAN) starts with an
// apostrophe, so it is shown as the text it is.
export function csvCell(value) {
  let text = value === null || value === undefined ? '' : String(value);
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// A header row and the rows under it.
export function toCsv(header, rows) {
  return [header, ...rows].map((r) => r.map(csvCell).join(',')).join('\r\n') + '\r\n';
}
