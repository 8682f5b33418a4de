// Reads an FCS file with the npm registry's `fcs` package (installed by
// scripts/install-deps into build/npm, pinned), as flow software would,
// and prints what it read as one JSON object: the TEXT keywords, and every
// event's parameters (NaN as null).
//
//     node read_fcs.js FILE.fcs
const FCS = require('fcs');
const fs = require('fs');

const fcs = new FCS({dataFormat: 'asNumber', eventsToRead: -1}, fs.readFileSync(process.argv[2]));
process.stdout.write(JSON.stringify({header: fcs.header, text: fcs.text, events: fcs.dataAsNumbers || []}));
