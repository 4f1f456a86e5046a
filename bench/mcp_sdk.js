// The reference client beside ours: the MCP SDK's client making the same sequential echo calls to the
// same server. Arguments: the folder the SDK is installed under, calls per run, runs, then either
// "stdio NODE SCRIPT" (the client starts the server itself) or "http ADDRESS". Prints one line per run,
// "run SECONDS CPU_SECONDS", the CPU this process spent on the run's calls alone.
'use strict';
const path = require('path');
const { createRequire } = require('module');

const [peers, callsText, runsText, transportName, ...rest] = process.argv.slice(2);
const load = createRequire(path.join(peers, 'package.json'));
const { Client } = load('@modelcontextprotocol/sdk/client/index.js');

function transport() {
  if (transportName === 'stdio') {
    const { StdioClientTransport } = load('@modelcontextprotocol/sdk/client/stdio.js');
    return new StdioClientTransport({ command: rest[0], args: [rest[1], 'stdio'], stderr: 'ignore' });
  }
  const { StreamableHTTPClientTransport } = load('@modelcontextprotocol/sdk/client/streamableHttp.js');
  return new StreamableHTTPClientTransport(new URL(rest[0]));
}

async function calls(client, count) {
  for (let i = 0; i < count; ++i) {
    const result = await client.callTool({ name: 'echo', arguments: { message: 'hi' } });
    if (result.isError || result.content[0].text !== 'Echo: hi') throw new Error('unexpected answer');
  }
}

async function main() {
  const client = new Client({ name: 'velmoran-bench', version: '0.3.0' });
  await client.connect(transport());
  await calls(client, 100);  // let the JIT settle
  for (let run = 0; run < Number(runsText); ++run) {
    const cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    await calls(client, Number(callsText));
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const spent = process.cpuUsage(cpu);
    console.log(`run ${seconds} ${(spent.user + spent.system) / 1e6}`);
  }
  await client.close();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
