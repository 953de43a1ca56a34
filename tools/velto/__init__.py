"""VELTO's Python tools: the ladder (tools/ladder) and the drill (tools/drill).

wire: the PDU's header, its kinds and the ports. capture, eventlog: reading a run;
matching: receipts joined to sends; layout: the rows; words, text, mermaid, svg, page: the
drawings; ladder: the whole drawing; ladder_cli: the ladder's command line. drill_script:
the drill's scripts; drill: the player.
"""
