#include "world/qb_server_world.h"

#include "net/qb_server_packet_man.h"

static void world_create_new(World* world)
{
    procgen_man_seed(&world->procgen, 0);
    chunk_graph_generate_start_area(&world->chunk_graph);
    chunk_graph_mark_all_modified(&world->chunk_graph);
    chunk_graph_mark_all_unsaved(&world->chunk_graph);
}

void world_init(World* world, PacketMan* packet_man, ScratchStack* scratch)
{
    world->packet_man = packet_man;
    world->scratch = scratch;
    procgen_man_init(&world->procgen);
    chunk_graph_init(&world->chunk_graph, &world->procgen, nullptr);
    world->chunk_graph.scratch = scratch;
    zone_man_init(&world->zone_man);
    clock_init(&world->clock);
    world_create_new(world);
    player_man_init(&world->player_man);
    world->handle_serial = 1;
}

void world_free(World* world)
{
    procgen_man_free(&world->procgen);
    chunk_graph_free(&world->chunk_graph);
    zone_man_free(&world->zone_man);
    clock_free(&world->clock);
    player_man_free(&world->player_man);
}

void world_tick(World* world)
{
    if (clock_tick(&world->clock))
        packet_man_send_hour(world->packet_man, 0, world->clock.hour, world->clock.hour_counter);
    world->tick += 1;
}

u32 world_create_zone(World* world, u8 type, VoxelBox box)
{
    return zone_man_create(&world->zone_man, type, box);
}

bool world_delete_zone(World* world, u32 id)
{
    return zone_man_remove(&world->zone_man, id);
}
