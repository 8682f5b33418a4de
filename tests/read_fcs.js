// Reads an FCS file with the npm registry's `fcs` package (installed by
// scripts/install-deps into build/npm, pinned), as flow software would,
// and prints what it read as one JSON object: the HEADER's offsets, the
// TEXT keywords, and the events' parameters (NaN as null).
//
//     node read_fcs.js FILE.fcs              every event
//     node read_fcs.js FILE.fcs N SKIP       N events, SKIP skipped after each
//                                            (2 and TOT-2: the first and the last)
const FCS = require('fcs');
const fs = require('fs');

const options = {dataFormat: 'asNumber', eventsToRead: -1};
if (process.argv.length > 3) {
  options.eventsToRead = Number(process.argv[3]);
  options.skip = Number(process.argv[4] || 0);
}
const fcs = new FCS(options, fs.readFileSync(process.argv[2]));
process.stdout.write(JSON.stringify({header: fcs.header, text: fcs.text, events: fcs.dataAsNumbers || []}));
