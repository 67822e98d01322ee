// Runs inside a test namespace: accepts connections on a Unix socket (reachable from the
// machine's namespace through the file system) and joins each to a loopback TCP port of
// this namespace. Ends when its parent goes away.
import fs from "node:fs";
import net from "node:net";

const [socketPath, port] = process.argv.slice(2);
fs.rmSync(socketPath, { force: true });
const server = net.createServer((client) => {
  const upstream = net.connect(Number(port), "127.0.0.1");
  client.pipe(upstream).pipe(client);
  const end = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on("error", end);
  upstream.on("error", end);
  client.on("close", end);
  upstream.on("close", end);
});
server.listen(socketPath);
process.stdin.on("close", () => process.exit(0));
process.stdin.resume();
