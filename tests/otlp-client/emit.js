// Exports a few log records, as Claude Code's telemetry does, to the receiver
// at http://127.0.0.1:PORT/v1/logs through the OpenTelemetry logs SDK and its
// OTLP/HTTP JSON exporter, then flushes and exits 0 when the export succeeded.
// Usage: node emit.js PORT TAG   (TAG keeps the session and request ids of
// concurrent senders apart)
'use strict';
const { LoggerProvider, SimpleLogRecordProcessor } = require('@opentelemetry/sdk-logs');
const { OTLPLogExporter } = require('@opentelemetry/exporter-logs-otlp-http');
const { resourceFromAttributes } = require('@opentelemetry/resources');

const [port, tag = 'one'] = process.argv.slice(2);
const exporter = new OTLPLogExporter({ url: `http://127.0.0.1:${port}/v1/logs` });
let failed = false;
const processor = new SimpleLogRecordProcessor({
  exporter: {
  export(records, done) {
    exporter.export(records, (result) => {
      if (result.code !== 0) {
        failed = true;
        console.error(`export failed: ${result.error}`);
      }
      done(result);
    });
  },
  shutdown: () => exporter.shutdown(),
  forceFlush: () => exporter.forceFlush(),
  },
});
const provider = new LoggerProvider({
  resource: resourceFromAttributes({ 'service.name': 'claude-code', 'process.command_line': 'claude -p secret' }),
  processors: [processor],
});
const logger = provider.getLogger('com.anthropic.claude_code.events');
const session = `session-${tag}`;
logger.emit({
  body: 'claude_code.api_request',
  attributes: {
    'event.name': 'api_request',
    'event.timestamp': '2026-01-01T00:00:00.000Z',
    'session.id': session,
    request_id: `req-${tag}`,
    model: 'claude-test',
    cost_usd: 0.0123456,
    input_tokens: 120,
    output_tokens: 45,
    cache_read_tokens: 7,
    cache_creation_tokens: 3,
    'skill.name': 'review',
  },
});
logger.emit({
  body: 'claude_code.user_prompt',
  attributes: {
    'event.name': 'user_prompt',
    'event.timestamp': '2026-01-01T00:00:01.000Z',
    'session.id': session,
    'prompt.id': `prompt-${tag}`,
    prompt: 'please fix the secret bug',
    tool_parameters: JSON.stringify({ command: 'rm -rf /tmp/x', timeout: 30, git_branch: 'main' }),
  },
});
provider
  .forceFlush()
  .then(() => provider.shutdown())
  .then(() => process.exit(failed ? 1 : 0))
  .catch((e) => {
    console.error(`flush failed: ${e}`);
    process.exit(1);
  });
